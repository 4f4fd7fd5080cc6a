#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
# Copyright: rode_routing_table_utils developers

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: route_snapshot_info
short_description: Facts about the kernel's routing state from route_snapshot, read only
version_added: "1.1.0"
description:
  - Reads the host's routing state through C(route_snapshot metrics) and returns it as facts; changes nothing and is never changed.
  - The counts of routes, nexthop objects, rules and default routes; with I(against), the drift from that snapshot; and whether an undo file of an unfinished apply waits.
  - I(routes), I(rules), I(default_routes) and I(drift) are IPv4's (and the nexthop objects'), as before IPv6 was counted; I(families) gives the same for each family, IPv6 included.
options:
  against:
    description:
      - A snapshot file on the managed host to measure the drift from (C(--against)).
    type: path
  family:
    description:
      - The address family to read (C(-4), C(-6)); by default both.
    type: str
    choices: [inet, inet6, both]
    default: both
  executable:
    description:
      - The C(route_snapshot) program to run. By default it is looked up on C(PATH).
    type: path
requirements:
  - C(route_snapshot) on the managed host, on C(PATH) or given as I(executable).
notes:
  - Supports check mode; it reads only.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
author:
  - rode_routing_table_utils developers
'''

EXAMPLES = r'''
- name: What the routing state is, and how far it drifted from the baseline
  rode.routing.route_snapshot_info:
    against: /var/lib/route_snapshot/baseline.snap
  register: routing

- name: Say so when it drifted
  ansible.builtin.debug:
    msg: "{{ routing.families }}"
  when: routing.drifted

- name: A dual-stack host has its IPv6 way out
  ansible.builtin.assert:
    that: routing.families.inet6.default_routes.main | default(0) >= 1
'''

RETURN = r'''
routes:
  description: The IPv4 routes of every table (I(families) has each family's).
  returned: always
  type: int
  sample: 12
nexthop_objects:
  description: The nexthop objects of every family, groups included.
  returned: always
  type: int
rules:
  description: The IPv4 rules (I(families) has each family's).
  returned: always
  type: int
default_routes:
  description: The IPv4 unicast default routes by table (I(families) has each family's).
  returned: always
  type: dict
  sample: {"main": 1}
baseline_usable:
  description: Whether the snapshot given as I(against) could be read.
  returned: when I(against) is given
  type: bool
drift:
  description: Per IPv4 section of I(against) and its nexthop objects, the items added (only live), removed (only in the file) and changed (I(families) has each family's).
  returned: when I(against) is given and usable
  type: dict
  sample: {"routes": {"added": 1, "removed": 0, "changed": 2}}
families:
  description:
    - Per address family read (C(inet), C(inet6)), its routes, rules and default routes by table, and with a usable I(against), the drift of its routes and rules sections.
    - The nexthop objects are of every family; their drift is in I(drift) alone.
  returned: always
  type: dict
  sample: {"inet": {"routes": 12, "rules": 3, "default_routes": {"main": 1}, "drift": {"routes": {"added": 1, "removed": 0, "changed": 0}}},
           "inet6": {"routes": 9, "rules": 2, "default_routes": {"main": 0}, "drift": {"routes": {"added": 0, "removed": 1, "changed": 0}}}}
drifted:
  description: Whether any item of either family differs from I(against).
  returned: always
  type: bool
undo_waiting:
  description: Whether an unfinished apply left an undo file that waits for C(route_snapshot rollback).
  returned: always
  type: bool
'''

import re

from ansible.module_utils.basic import AnsibleModule

SAMPLE = re.compile(r'^(?P<name>[a-z_]+)(?:\{(?P<labels>.*)\})? (?P<value>\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def samples(text):
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match:
            labels = dict(LABEL.findall(match.group('labels') or ''))
            yield match.group('name'), labels, float(match.group('value'))


def main():
    module = AnsibleModule(
        argument_spec=dict(against=dict(type='path'), executable=dict(type='path'),
                           family=dict(type='str', choices=['inet', 'inet6', 'both'], default='both')),
        supports_check_mode=True,
    )
    executable = module.params['executable'] or module.get_bin_path('route_snapshot', required=True)
    cmd = [executable, 'metrics']
    if module.params['family'] != 'both':
        cmd.append({'inet': '-4', 'inet6': '-6'}[module.params['family']])
    if module.params['against']:
        cmd += ['--against', module.params['against']]
    rc, out, err = module.run_command(cmd)
    facts = dict(routes=0, nexthop_objects=0, rules=0, default_routes={}, families={}, drifted=False,
                 undo_waiting=False)
    drift = {}
    read = False

    def of_family(labels):
        family = labels.get('family', 'inet')
        return facts['families'].setdefault(family, dict(routes=0, rules=0, default_routes={}))

    for name, labels, value in samples(out):
        # The nexthop objects' drift carries no family; the other sections' do.
        ipv4 = labels.get('family', 'inet') == 'inet'
        if name == 'route_snapshot_read_success':
            read = value == 1
        elif name == 'route_snapshot_routes':
            of_family(labels)['routes'] += int(value)
        elif name == 'route_snapshot_rules':
            of_family(labels)['rules'] += int(value)
        elif name == 'route_snapshot_nexthop_objects':
            facts['nexthop_objects'] = int(value)
        elif name == 'route_snapshot_default_routes':
            of_family(labels)['default_routes'][labels.get('table', '')] = int(value)
        elif name == 'route_snapshot_drift':
            if 'family' in labels:
                of_family(labels).setdefault('drift', {}).setdefault(labels['section'], {})[labels['kind']] = int(value)
            if ipv4:
                drift.setdefault(labels['section'], {})[labels['kind']] = int(value)
            facts['drifted'] = facts['drifted'] or value > 0
        elif name == 'route_snapshot_baseline_usable':
            facts['baseline_usable'] = value == 1
        elif name == 'route_snapshot_apply_undo_waiting':
            facts['undo_waiting'] = value == 1
    if not read:
        module.fail_json(msg='route_snapshot metrics could not read the routing state: ' + err.strip(), rc=rc,
                         stdout=out, stderr=err, cmd=cmd)
    inet = facts['families'].get('inet', {})
    for key in ('routes', 'rules', 'default_routes'):
        if key in inet:
            facts[key] = inet[key]
    if drift:
        facts['drift'] = drift
    module.exit_json(changed=False, cmd=cmd, **facts)


if __name__ == '__main__':
    main()
