#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A playbook of the rode.routing collection run with ansible-playbook -c local
# against localhost, inside a private namespace (through
# tests/packaging/in_netns.sh --with-routes), with the collection installed
# from the tarball the collection test built. PLAYBOOK is saved.yml (save,
# check mode, diff mode, a failing save) or applied.yml (save, drift,
# checked, applied, applied again; check mode and diff mode; a failing
# apply), which needs `route_snapshot apply`: without it the test is skipped
# and says so.
# usage: ansible_playbook.sh PLAYBOOK ROUTE_SNAPSHOT COLLECTION_OUT SCRATCH
set -euo pipefail
playbook=$1 tool=$2 built=$3 scratch=$4
if [ "$(basename "$playbook")" != saved.yml ]; then
  why=$("$tool" apply --dry-run /nonexistent/rode.snap 2>&1) || true
  if grep -q "unknown command 'apply'" <<<"$why"; then
    echo "skipped: this playbook needs route_snapshot apply, which this build of the tool lacks ($why)" | head -1
    exit 77
  fi
fi
tarball=$(ls "$built"/rode-routing-*.tar.gz 2>/dev/null) || { echo "no collection tarball in $built"; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch/home"
export HOME=$scratch/home ANSIBLE_LOCAL_TEMP=$scratch/home/tmp ANSIBLE_REMOTE_TEMP=$scratch/home/remote
python=$(command -v python3)
export LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=$python
export ANSIBLE_COLLECTIONS_PATH=$scratch/collections ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_FORCE_COLOR=0
ansible-galaxy collection install --offline -p "$scratch/collections" "$tarball" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; exit 1; }
ansible-playbook -c local -i localhost, -e "tool=$tool" -e "dir=$scratch" "$playbook"
