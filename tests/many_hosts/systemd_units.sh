#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The systemd units of contrib/systemd: systemd-analyze verify finds nothing
# in any of them, and systemd-analyze security rates both services at most
# MAX_EXPOSURE (the README gives the scores). The units run programs from
# /usr/libexec/route_snapshot, which only the package installs: verify gets
# copies that run them from the tree, and the manual page from the tree.
# usage: systemd_units.sh SYSTEMD_ANALYZE UNITS_DIR MAN_DIR SCRATCH
set -euo pipefail
analyze=$1 units=$2 man=$3 scratch=$4
max_exposure=1.5
rm -rf "$scratch" && mkdir -p "$scratch/units" "$scratch/man/man1"
cp "$man/route_snapshot.1" "$scratch/man/man1/"
for unit in "$units"/*.service "$units"/*.timer; do
  sed "s|/usr/libexec/route_snapshot/|$units/libexec/|" "$unit" >"$scratch/units/$(basename "$unit")"
done
status=0
for unit in "$scratch"/units/*; do
  if findings=$(cd "$scratch/units" && MANPATH=$scratch/man "$analyze" verify "./$(basename "$unit")" 2>&1) &&
    [ -z "$findings" ]; then
    echo "ok   verify $(basename "$unit")"
  else
    echo "FAIL verify $(basename "$unit"): $findings"; status=1
  fi
done
for unit in "$units"/*.service; do
  line=$("$analyze" security --offline=true "$unit" 2>&1 | grep 'Overall exposure level') || {
    echo "FAIL security $(basename "$unit"): no rating"; status=1; continue; }
  score=$(sed -E 's/.*: ([0-9.]+) .*/\1/' <<<"$line")
  if awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }'; then
    echo "ok   security $(basename "$unit"): $score"
  else
    echo "FAIL security $(basename "$unit"): exposure $score, more than $max_exposure: $line"; status=1
  fi
  grep -q '^PrivateNetwork=' "$unit" && { echo "FAIL $(basename "$unit") has PrivateNetwork="; status=1; }
done
exit "$status"
