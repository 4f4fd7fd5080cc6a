#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of route_snapshot (contrib/completion/bash/route_snapshot)
# run as bash runs it: COMP_WORDS and COMP_CWORD set, the function called,
# COMPREPLY compared: commands, each command's options as its --help lists
# them, table and protocol names, show's words, snapshot files.
# usage: bash_completion.sh COMPLETION ROUTE_SNAPSHOT SCRATCH
set -uo pipefail
completion=$1 tool=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch" && touch "$scratch/base.snap" "$scratch/other.snap"
# shellcheck disable=SC1090
source "$completion"
status=0

expect() { # LINE (the words, the last one being completed) EXPECTED...
  local line=$1
  shift
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$tool
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _route_snapshot
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ')
  local want
  want=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
  if [ "$got" = "$want" ]; then
    echo "ok   '$line' -> $got"
  else
    echo "FAIL '$line' -> '$got', not '$want'"
    status=1
  fi
}

expect "route_snapshot ap" apply
expect "route_snapshot r" restore rollback
expect "route_snapshot -v con" confirm
expect "route_snapshot apply --con" --confirm
expect "route_snapshot apply --b" --background
expect "route_snapshot metrics --" --verbose --ipv4 --ipv6 --against --output --help
expect "route_snapshot rollback --d" --discard
expect "route_snapshot show r" routes rules
expect "route_snapshot apply --table ma" main
expect "route_snapshot show --ta" --table
expect "route_snapshot save --table ma" main
expect "route_snapshot restore --table 100 --pro" --proto
expect "route_snapshot diff --table 100 $scratch/o" "$scratch/other.snap"
expect "route_snapshot apply --table 100 --dry-run $scratch/b" "$scratch/base.snap"
expect "route_snapshot diff $scratch/o" "$scratch/other.snap"
if [ -r /etc/iproute2/rt_protos ] || [ -r /usr/share/iproute2/rt_protos ]; then
  expect "route_snapshot apply --proto sta" static
fi
exit "$status"
