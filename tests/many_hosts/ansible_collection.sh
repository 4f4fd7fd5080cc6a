#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rode.routing collection (contrib/ansible/rode/routing): built into a
# tarball with ansible-galaxy collection build, installed from it, its
# module's documentation shown by ansible-doc (every option, the examples and
# the return values), and ansible-test sanity with the tests that run
# offline (the others set up virtual environments with pip from the network).
# The tarball stays in OUT for the playbook tests.
# usage: ansible_collection.sh COLLECTION_DIR OUT
set -euo pipefail
collection=$1 out=$2
for program in ansible-galaxy ansible-doc ansible-test; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/install-deps --dev installs ansible-core)"; exit 1; }
done
rm -rf "$out" && mkdir -p "$out/home"
export HOME=$out/home ANSIBLE_LOCAL_TEMP=$out/home/tmp LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1
status=0
fail() { echo "FAIL $*"; status=1; }

ansible-galaxy collection build "$collection" --output-path "$out" >"$out/build.log" 2>&1 ||
  { cat "$out/build.log"; exit 1; }
tarball=$(ls "$out"/rode-routing-*.tar.gz)
# Listed once to a file: grep -q leaving a pipe early would kill tar with
# SIGPIPE, which pipefail turns into a failure.
tar -tzf "$tarball" >"$out/contents"
for module in route_snapshot route_snapshot_info; do
  grep -qx "plugins/modules/$module.py" "$out/contents" || fail "the tarball lacks $module"
done
echo "ok   built $(basename "$tarball")"

ansible-galaxy collection install --offline -p "$out/collections" "$tarball" >"$out/install.log" 2>&1 ||
  { cat "$out/install.log"; exit 1; }
doc=$(ANSIBLE_COLLECTIONS_PATH=$out/collections ansible-doc --json rode.routing.route_snapshot) ||
  { echo "FAIL ansible-doc: $doc"; exit 1; }
python3 - "$doc" <<'PY' || status=1
import json, sys
doc = json.loads(sys.argv[1])["rode.routing.route_snapshot"]
options = doc["doc"]["options"]
expected = {"state", "path", "confirm_timeout", "executable", "tables", "protocols", "all_protocols", "include_kernel"}
problems = []
if set(options) != expected:
    problems.append("options %s, not %s" % (sorted(options), sorted(expected)))
for name, option in options.items():
    if not option.get("description"):
        problems.append("option %s has no description" % name)
if options.get("state", {}).get("choices") != ["saved", "checked", "applied", "confirmed", "rolled_back"]:
    problems.append("state's choices: %s" % options.get("state", {}).get("choices"))
if "rode.routing.route_snapshot" not in (doc.get("examples") or ""):
    problems.append("no examples")
if not {"counts", "rc", "stdout", "stderr", "plan", "drift", "waiting"} <= set(doc.get("return") or {}):
    problems.append("return values: %s" % sorted(doc.get("return") or {}))
if not doc["doc"].get("requirements"):
    problems.append("no requirements")
for problem in problems:
    print("FAIL ansible-doc: " + problem)
sys.exit(1 if problems else 0)
PY
[ "$status" -eq 0 ] && echo "ok   ansible-doc shows the module's options, examples and return values"

# ansible-test works in a tree ansible_collections/NAMESPACE/NAME.
sanity_tree=$out/sanity/ansible_collections/rode/routing
mkdir -p "$sanity_tree" && cp -r "$collection"/. "$sanity_tree"/
python=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
offline=(action-plugin-docs changelog compile empty-init future-import-boilerplate ignores line-endings
  metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys no-dict-itervalues
  no-get-exception no-illegal-filenames no-main-display no-smart-quotes no-unicode-literals replace-urlopen
  shebang symlinks use-argspec-type-path use-compat-six)
tests=()
for t in "${offline[@]}"; do tests+=(--test "$t"); done
if (cd "$sanity_tree" && ansible-test sanity --local --python "$python" "${tests[@]}") >"$out/sanity.log" 2>&1; then
  echo "ok   ansible-test sanity: ${offline[*]}"
else
  cat "$out/sanity.log"; fail "ansible-test sanity"
fi
exit "$status"
