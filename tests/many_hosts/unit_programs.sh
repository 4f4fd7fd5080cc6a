#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the units run, run by hand in a private namespace (through
# tests/packaging/in_netns.sh --with-routes) with the tool on PATH:
# save-snapshot saves into its state folder and keeps the newest
# ROUTE_SNAPSHOT_KEEP automatic saves, never another file there, and refuses
# a KEEP that is no count; write-metrics writes route_snapshot.prom without
# drift when no baseline is named, with it when one is, and refuses an
# automatic save as the baseline (the metrics are still written, without
# drift). As root they run as the units have them: with no capability at
# all (CapabilityBoundingSet=) and no_new_privs (NoNewPrivileges=).
# usage: unit_programs.sh ROUTE_SNAPSHOT LIBEXEC_DIR SCRATCH
set -euo pipefail
tool=$1 libexec=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch/bin" "$scratch/state" "$scratch/textfile"
ln -s "$tool" "$scratch/bin/route_snapshot"
export PATH=$scratch/bin:$PATH STATE_DIRECTORY=$scratch/state ROUTE_SNAPSHOT_TEXTFILE_DIR=$scratch/textfile
status=0
fail() { echo "FAIL $*"; status=1; }
as_unit=()
if [ "$(id -u)" -eq 0 ]; then
  as_unit=(setpriv --bounding-set=-all --inh-caps=-all --no-new-privs --)
fi

# Older automatic saves, and a baseline that is no automatic save.
for stamp in 20260101T000000Z 20260101T010000Z 20260101T020000Z 20260101T030000Z; do
  "$tool" save "$scratch/state/auto-$stamp.snap" >/dev/null
done
"$tool" save "$scratch/state/baseline.snap" >/dev/null
ROUTE_SNAPSHOT_KEEP=3 "${as_unit[@]}" "$libexec/save-snapshot" >"$scratch/save.out" 2>&1 || fail "save-snapshot: $(cat "$scratch/save.out")"
kept=$(cd "$scratch/state" && ls auto-*.snap)
[ "$(wc -l <<<"$kept")" -eq 3 ] || fail "save-snapshot kept: $kept"
grep -q '^auto-20260101T020000Z.snap$' <<<"$kept" && grep -q '^auto-20260101T030000Z.snap$' <<<"$kept" ||
  fail "save-snapshot did not keep the newest: $kept"
new=$(grep -v '^auto-2026010' <<<"$kept") || true
[[ "$new" =~ ^auto-[0-9]{8}T[0-9]{6}Z\.snap$ ]] || fail "no new save among: $kept"
[ -n "$new" ] && { "$tool" diff "$scratch/state/$new" >/dev/null || fail "the new save differs from the host"; }
[ -f "$scratch/state/baseline.snap" ] || fail "save-snapshot removed the baseline"
for keep in 0 x -1 07 99999999999999999999; do
  if ROUTE_SNAPSHOT_KEEP=$keep "${as_unit[@]}" "$libexec/save-snapshot" >/dev/null 2>"$scratch/keep.err"; then
    fail "save-snapshot took ROUTE_SNAPSHOT_KEEP='$keep'"
  fi
done
[ "$(cd "$scratch/state" && ls auto-*.snap | wc -l)" -le 3 ] || fail "a refused KEEP saved anyway"
echo "ok   save-snapshot"

prom=$scratch/textfile/route_snapshot.prom
ip route change 192.0.2.0/24 via 10.0.0.9 metric 50
ROUTE_SNAPSHOT_BASELINE='' "${as_unit[@]}" "$libexec/write-metrics" || fail "write-metrics without a baseline"
grep -q '^route_snapshot_read_success 1$' "$prom" && ! grep -q drift "$prom" || fail "write-metrics without a baseline: $(cat "$prom")"
ROUTE_SNAPSHOT_BASELINE=$scratch/state/baseline.snap "${as_unit[@]}" "$libexec/write-metrics" || fail "write-metrics with a baseline"
grep -q '^route_snapshot_drift{family="inet",section="routes",kind="changed"} 1$' "$prom" || fail "write-metrics: $(grep drift "$prom")"
rm "$prom"
if ROUTE_SNAPSHOT_BASELINE=$scratch/state/$new "${as_unit[@]}" "$libexec/write-metrics" 2>"$scratch/auto.err"; then
  fail "write-metrics took an automatic save as the baseline"
fi
grep -q 'names an automatic save' "$scratch/auto.err" || fail "write-metrics: $(cat "$scratch/auto.err")"
grep -q '^route_snapshot_read_success 1$' "$prom" && ! grep -q 'route_snapshot_drift' "$prom" || fail "write-metrics, refused baseline"
# The refusal shows where an alert sees it, once, and the file's mode stays.
[ "$(grep -c '^route_snapshot_baseline_usable 0$' "$prom")" = 1 ] && [ "$(grep -c '^# TYPE route_snapshot_baseline_usable gauge$' "$prom")" = 1 ] ||
  fail "write-metrics, refused baseline: $(grep baseline "$prom")"
[ "$(stat -c %a "$prom")" = 644 ] || fail "write-metrics, refused baseline: mode $(stat -c %a "$prom")"
[ -z "$(find "$(dirname "$prom")" -name 'route_snapshot.prom.*')" ] || fail "write-metrics left a temporary file"
echo "ok   write-metrics"
exit "$status"
