#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
# Copyright: rode_routing_table_utils developers

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: route_snapshot
short_description: Save, check and apply the kernel's routing state with route_snapshot
version_added: "1.0.0"
description:
  - Drives C(route_snapshot) on the managed host, the command-line tool of rode_routing_table_utils.
  - With I(state=saved), writes the host's routing state to I(path). When I(path) already holds that state (C(route_snapshot diff) finds no difference), nothing is written and the task is not changed.
  - With I(state=checked), compares the host with the snapshot at I(path) through C(route_snapshot apply --dry-run --json) with the same scope options as I(state=applied). A read-only check is never changed; I(drift) is true exactly when I(state=applied) would change something, so routes outside the scope never set it.
  - With I(state=applied), makes the routing state within the scope equal to the snapshot through C(route_snapshot apply). The tool verifies the result and rolls back on any failure; the task then fails with the tool's own lines in I(msg).
  - With I(confirm_timeout), I(state=applied) keeps the change only if a later task confirms it (I(state=confirmed)) within that many seconds; the tool waits in a detached process on the host (C(apply --confirm --background)), so the task returns at once and a host that no longer answers rolls back by itself.
  - With I(state=confirmed), keeps the change an earlier I(state=applied) with I(confirm_timeout) made (C(route_snapshot confirm)); it fails when no apply waits, since the change was then rolled back.
  - With I(state=rolled_back), puts back the state an unfinished apply left in its undo file (C(route_snapshot rollback)); not changed when there is none.
  - Check mode does the dry run for every state and changes nothing.
options:
  state:
    description:
      - C(saved) to write a snapshot, C(checked) to compare, C(applied) to make the host equal to the snapshot, C(confirmed) to keep an applied change that waits for its confirmation, C(rolled_back) to put back what an unfinished apply left.
    type: str
    required: true
    choices: [saved, checked, applied, confirmed, rolled_back]
  path:
    description:
      - The snapshot file on the managed host. Written with I(state=saved), read with I(state=checked) and I(state=applied).
      - Required with those three states.
    type: path
  confirm_timeout:
    description:
      - With I(state=applied), the seconds (1 to 86400) within which a later I(state=confirmed) task must confirm the change, else the host rolls it back by itself.
    type: int
  executable:
    description:
      - The C(route_snapshot) program to run. By default it is looked up on C(PATH).
    type: path
  tables:
    description:
      - Narrows the scope to these routing tables, by name or number (C(--table), once for each).
      - Only with I(state=checked) and I(state=applied).
    type: list
    elements: str
    default: []
  protocols:
    description:
      - The protocols whose routes, nexthop objects and rules are in scope, by name or number (C(--proto), once for each).
      - Empty means the tool's default, C(unspec), C(boot) and C(static).
      - Only with I(state=checked) and I(state=applied).
    type: list
    elements: str
    default: []
  all_protocols:
    description:
      - Every protocol but C(kernel) is in scope (C(--all-protocols)).
    type: bool
    default: false
  include_kernel:
    description:
      - The items of protocol C(kernel) are in scope too (C(--include-kernel)).
    type: bool
    default: false
requirements:
  - C(route_snapshot) (the rode-routing-table-utils package, or built from source) on the managed host, on C(PATH) or given as I(executable).
  - Linux with rtnetlink; I(state=applied), I(state=confirmed) and I(state=rolled_back) need C(CAP_NET_ADMIN), usually C(become=true).
notes:
  - Supports check mode and diff mode. In diff mode, I(state=applied) returns the host's listings (C(route_snapshot show)) before and after the change; check mode and I(state=checked) return the dry run's plan, and I(state=saved) the differences C(route_snapshot diff) found.
  - I(state=applied) needs C(CAP_NET_ADMIN) on the host, usually C(become=true).
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - rode_routing_table_utils developers
'''

EXAMPLES = r'''
- name: Keep a snapshot of the host's routes
  rode.routing.route_snapshot:
    state: saved
    path: /var/lib/route_snapshot/baseline.snap

- name: Has anything in the static routes drifted?
  rode.routing.route_snapshot:
    state: checked
    path: /var/lib/route_snapshot/baseline.snap

- name: Apply, and keep the change only if the host still answers afterwards
  become: true
  rode.routing.route_snapshot:
    state: applied
    path: /var/lib/route_snapshot/wanted.snap
    confirm_timeout: 120

- name: The host still answers
  ansible.builtin.wait_for_connection:
    timeout: 60

- name: Keep the change
  become: true
  rode.routing.route_snapshot:
    state: confirmed

- name: Put the routes of tables main and 100 back as saved, whatever their protocol
  become: true
  rode.routing.route_snapshot:
    state: applied
    path: /var/lib/route_snapshot/baseline.snap
    tables: [main, "100"]
    all_protocols: true
'''

RETURN = r'''
counts:
  description: The items of the plan (I(state=checked), I(state=applied)) or of the difference (I(state=saved)), by kind.
  returned: always
  type: dict
  contains:
    added:
      description: Items the change adds to the host (C(+) lines of the plan).
      type: int
    removed:
      description: Items the change deletes from the host (C(-) lines of the plan).
      type: int
    changed:
      description: Items changed in place (C(~) lines of the plan).
      type: int
  sample: {"added": 1, "removed": 0, "changed": 2}
family_counts:
  description:
    - The routes and rules of I(counts) by address family (C(inet), C(inet6)), as C(ip) names it; nexthop objects are of every family and are in I(counts) alone.
    - With I(state=checked) and I(state=applied), from the plan steps that name their family.
  returned: with I(counts)
  type: dict
  sample: {"inet": {"added": 1, "removed": 0, "changed": 1}, "inet6": {"added": 0, "removed": 0, "changed": 1}}
drift:
  description: Whether I(state=applied) would change something (I(state=checked), I(state=applied)).
  returned: when I(state=checked) or I(state=applied)
  type: bool
  sample: true
waiting:
  description: With I(confirm_timeout), the apply that waits for its confirmation on the host.
  returned: when I(state=applied) with I(confirm_timeout) made a change
  type: dict
  contains:
    process:
      description: The process id of the waiting apply.
      type: int
    undo_file:
      description: The undo file it rolls back from.
      type: str
    timeout:
      description: The seconds it waits.
      type: int
plan:
  description: The dry run's lines, as C(route_snapshot apply --dry-run) printed them.
  returned: when I(state=checked) or I(state=applied)
  type: list
  elements: str
  sample: ["~ 10.0.0.0/24 table main metric 0: gateway 192.0.2.1 -> 192.0.2.9"]
rc:
  description:
    - 0 when the task succeeded; on failure, the exit status of the C(route_snapshot) run that failed.
    - A dry run that finds changes exits 1 (as diff(1) does); that is reported as C(changed), not as I(rc).
  returned: always
  type: int
  sample: 0
stdout:
  description: What the last C(route_snapshot) run printed on standard output.
  returned: always
  type: str
stderr:
  description: What the last C(route_snapshot) run printed on standard error.
  returned: always
  type: str
cmd:
  description: The last command run.
  returned: always
  type: list
  elements: str
  sample: ["/usr/bin/route_snapshot", "apply", "--table", "main", "/var/lib/route_snapshot/baseline.snap"]
'''

import json
import os

from ansible.module_utils.basic import AnsibleModule

# The dry run's and diff's exit statuses, as diff(1) has them.
SAME = 0
DIFFERENT = 1


def scope_args(params):
    args = []
    for table in params['tables']:
        args += ['--table', table]
    for protocol in params['protocols']:
        args += ['--proto', protocol]
    if params['all_protocols']:
        args.append('--all-protocols')
    if params['include_kernel']:
        args.append('--include-kernel')
    return args


def no_changes():
    return {'added': 0, 'removed': 0, 'changed': 0}


def count(counts, family_counts, counted, item):
    """One change counted, and by its family where it names one."""
    counts[counted] += 1
    if item.get('family'):
        family_counts.setdefault(item['family'], no_changes())[counted] += 1


def diff_of(text):
    """The lines and counts (all, by family) of a diff --json listing: + only live, - only in the file, ~ both."""
    lines = []
    counts = no_changes()
    family_counts = {}
    for change in json.loads(text):
        words = change.get(change.get('kind', 'route'), change.get('route', ''))
        line = '{0} {1}'.format(change['change'], words)
        if change.get('differences'):
            line += ': ' + ', '.join('{0} {1} -> {2}'.format(d['what'], d['file'], d['live'])
                                     for d in change['differences'])
        lines.append(line)
        count(counts, family_counts, {'+': 'added', '-': 'removed'}.get(change['change'], 'changed'), change)
    return lines, counts, family_counts


# apply --json's actions, and the marks of the plan's text lines.
MARKS = {'add': '+', 'delete': '-', 'replace': '~'}
COUNTED = {'add': 'added', 'delete': 'removed', 'replace': 'changed'}


def plan_of(document):
    """The plan of an apply --json document: its lines as the text output has them, and the counts (all, by family)."""
    lines = []
    counts = no_changes()
    family_counts = {}
    for step in document.get('plan', []):
        line = '{0} {1}'.format(MARKS.get(step['action'], '?'), step['item'])
        if step.get('change'):
            line += ' ({0})'.format(step['change'])
        lines.append(line)
        count(counts, family_counts, COUNTED.get(step['action'], 'changed'), step)
    return lines, counts, family_counts


class Tool(object):
    """Runs route_snapshot and keeps what its last run said."""

    def __init__(self, module, executable):
        self.module = module
        self.executable = executable
        self.last = {'rc': 0, 'stdout': '', 'stderr': '', 'cmd': []}

    def run(self, *args):
        cmd = [self.executable] + list(args)
        rc, out, err = self.module.run_command(cmd)
        self.last = {'rc': rc, 'stdout': out, 'stderr': err, 'cmd': cmd}
        return rc, out, err

    def document(self):
        """The JSON document the last run printed, or None."""
        try:
            return json.loads(self.last['stdout'])
        except ValueError:
            return None

    def fail(self, what, **extra):
        # A JSON document on standard output says again what standard error said.
        said = self.last['stderr'] if self.document() is not None else self.last['stderr'] + self.last['stdout']
        lines = [line for line in said.splitlines() if line.strip()]
        msg = '{0} (exit status {1})'.format(what, self.last['rc'])
        if lines:
            msg += ': ' + '\n'.join(lines)
        result = dict(self.last)
        result.update(extra)
        self.module.fail_json(msg=msg, **result)

    def listing(self):
        """The host's whole listing; `show all` where the tool has it."""
        rc, out, dummy = self.run('show', 'all')
        if rc != 0:
            rc, out, dummy = self.run('show')
        return out if rc == 0 else ''


def saved(module, tool, path):
    rc, out, dummy = tool.run('diff', '--json', path)
    lines, counts, family_counts = diff_of(out) if rc in (SAME, DIFFERENT) else ([], no_changes(), {})
    if rc == SAME:
        return dict(changed=False, counts=counts, family_counts=family_counts)
    # A damaged or missing file is replaced as well.
    result = dict(changed=True, counts=counts, family_counts=family_counts)
    if module._diff:
        if rc == DIFFERENT:
            result['diff'] = {'prepared': '\n'.join(lines) + '\n'}
        else:
            result['diff'] = {'before': '', 'after': 'a new snapshot at {0}\n'.format(path)}
    if module.check_mode:
        return result
    rc, dummy, dummy = tool.run('save', path)
    if rc != 0:
        tool.fail('route_snapshot save failed')
    return result


def dry_run(tool, path, scope):
    rc, dummy, dummy = tool.run('apply', '--dry-run', '--json', *(scope + [path]))
    document = tool.document()
    if rc not in (SAME, DIFFERENT) or document is None:
        tool.fail('route_snapshot apply --dry-run failed')
    plan, counts, family_counts = plan_of(document)
    return rc == DIFFERENT, plan, counts, family_counts


def checked_or_applied(module, tool, path, scope):
    would_change, plan, counts, family_counts = dry_run(tool, path, scope)
    checking = module.params['state'] == 'checked'
    # A read-only check changes nothing; what it found is in drift.
    result = dict(changed=would_change and not checking, drift=would_change, counts=counts,
                  family_counts=family_counts, plan=plan)
    if module._diff and would_change:
        result['diff'] = {'prepared': '\n'.join(plan) + '\n'}
    if checking or module.check_mode or not would_change:
        return result
    before = tool.listing() if module._diff else ''
    timeout = module.params['confirm_timeout']
    confirm = ['--confirm', str(timeout), '--background'] if timeout else []
    rc, dummy, dummy = tool.run('apply', '--json', *(confirm + scope + [path]))
    document = tool.document() or {}
    waiting = document.get('result', {}).get('waiting_process')
    if rc == 0 and waiting:
        result['waiting'] = {'process': waiting, 'undo_file': document['result'].get('undo_file', ''),
                             'timeout': timeout}
    if rc != 0:
        tool.fail('route_snapshot apply failed' + (', and its rollback did not complete' if rc == 3 else ''),
                  changed=rc == 3, counts=counts, family_counts=family_counts, plan=plan)
    applied = dict(tool.last)
    if module._diff:
        result['diff'] = {'before': before, 'after': tool.listing(),
                          'before_header': 'before apply', 'after_header': 'after apply'}
    tool.last = applied
    return result


# confirm's and rollback's "nothing there" status.
NOTHING_WAITING = 1


def confirmed(module, tool):
    if module.check_mode:
        return dict(changed=True)
    rc, dummy, dummy = tool.run('confirm')
    if rc != 0:
        tool.fail('route_snapshot confirm failed' +
                  (': no apply waits, so the change was rolled back (or confirmed already)'
                   if rc == NOTHING_WAITING else ''))
    return dict(changed=True)


def rolled_back(module, tool):
    if module.check_mode:
        # Whether an undo file waits is not known without taking the lock.
        return dict(changed=False)
    rc, dummy, dummy = tool.run('rollback')
    if rc == NOTHING_WAITING:
        return dict(changed=False)
    if rc != 0:
        tool.fail('route_snapshot rollback failed')
    return dict(changed=True)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type='str', required=True,
                       choices=['saved', 'checked', 'applied', 'confirmed', 'rolled_back']),
            path=dict(type='path'),
            confirm_timeout=dict(type='int'),
            executable=dict(type='path'),
            tables=dict(type='list', elements='str', default=[]),
            protocols=dict(type='list', elements='str', default=[]),
            all_protocols=dict(type='bool', default=False),
            include_kernel=dict(type='bool', default=False),
        ),
        required_if=[('state', 'saved', ['path']), ('state', 'checked', ['path']), ('state', 'applied', ['path'])],
        supports_check_mode=True,
    )
    params = module.params
    timeout = params['confirm_timeout']
    if timeout is not None and (params['state'] != 'applied' or not 1 <= timeout <= 86400):
        module.fail_json(msg='confirm_timeout goes with state applied, from 1 to 86400 seconds')
    executable = params['executable'] or module.get_bin_path('route_snapshot', required=True)
    if not os.access(executable, os.X_OK):
        module.fail_json(msg='{0} is not an executable program'.format(executable))
    tool = Tool(module, executable)
    # Another program (/bin/true) would report success and do nothing.
    rc, out, dummy = tool.run('--version')
    if rc != 0 or not out.startswith('route_snapshot '):
        tool.fail('{0} is not route_snapshot: its --version does not say so'.format(executable))
    path = params['path']
    scope = scope_args(params)
    if scope and params['state'] not in ('checked', 'applied'):
        module.fail_json(msg='tables, protocols, all_protocols and include_kernel belong to checked and applied')
    if params['state'] == 'saved':
        result = saved(module, tool, path)
    elif params['state'] == 'confirmed':
        result = confirmed(module, tool)
    elif params['state'] == 'rolled_back':
        result = rolled_back(module, tool)
    else:
        result = checked_or_applied(module, tool, path, scope)
    final = dict(tool.last)
    final.update(result)
    # Ansible takes a non-zero rc for a failure.
    final['rc'] = 0
    module.exit_json(**final)


if __name__ == '__main__':
    main()
