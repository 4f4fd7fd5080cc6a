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
options:
  against:
    description:
      - A snapshot file on the managed host to measure the drift from (C(--against)).
    type: path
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
    msg: "{{ routing.drift }}"
  when: routing.drifted
'''

RETURN = r'''
routes:
  description: The IPv4 routes of every table.
  returned: always
  type: int
  sample: 12
nexthop_objects:
  description: The nexthop objects of every family, groups included.
  returned: always
  type: int
rules:
  description: The IPv4 rules.
  returned: always
  type: int
default_routes:
  description: The unicast default routes by table.
  returned: always
  type: dict
  sample: {"main": 1}
baseline_usable:
  description: Whether the snapshot given as I(against) could be read.
  returned: when I(against) is given
  type: bool
drift:
  description: Per section of I(against), the items added (only live), removed (only in the file) and changed.
  returned: when I(against) is given and usable
  type: dict
  sample: {"routes": {"added": 1, "removed": 0, "changed": 2}}
drifted:
  description: Whether any item differs from I(against).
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
        argument_spec=dict(against=dict(type='path'), executable=dict(type='path')),
        supports_check_mode=True,
    )
    executable = module.params['executable'] or module.get_bin_path('route_snapshot', required=True)
    cmd = [executable, 'metrics']
    if module.params['against']:
        cmd += ['--against', module.params['against']]
    rc, out, err = module.run_command(cmd)
    facts = dict(routes=0, nexthop_objects=0, rules=0, default_routes={}, drifted=False, undo_waiting=False)
    drift = {}
    read = False
    for name, labels, value in samples(out):
        if name == 'route_snapshot_read_success':
            read = value == 1
        elif name == 'route_snapshot_routes':
            facts['routes'] += int(value)
        elif name in ('route_snapshot_nexthop_objects', 'route_snapshot_rules'):
            facts[name[len('route_snapshot_'):]] = int(value)
        elif name == 'route_snapshot_default_routes':
            facts['default_routes'][labels.get('table', '')] = int(value)
        elif name == 'route_snapshot_drift':
            drift.setdefault(labels['section'], {})[labels['kind']] = int(value)
            facts['drifted'] = facts['drifted'] or value > 0
        elif name == 'route_snapshot_baseline_usable':
            facts['baseline_usable'] = value == 1
        elif name == 'route_snapshot_apply_undo_waiting':
            facts['undo_waiting'] = value == 1
    if not read:
        module.fail_json(msg='route_snapshot metrics could not read the routing state: ' + err.strip(), rc=rc,
                         stdout=out, stderr=err, cmd=cmd)
    if drift:
        facts['drift'] = drift
    module.exit_json(changed=False, cmd=cmd, **facts)


if __name__ == '__main__':
    main()
