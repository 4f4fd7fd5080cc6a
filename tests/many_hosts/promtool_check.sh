#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# promtool check metrics on what `route_snapshot metrics` writes, in a private
# namespace (run through tests/packaging/in_netns.sh --with-routes, with
# IPv6 routes and a rule added here): a plain dual-stack host, a host
# drifted from a saved baseline in both families, and a failed read (netlink
# sockets refused by a preloaded shim), and the file `watch --metrics` keeps,
# each written to a file as
# node_exporter's textfile collector reads it. Each text must pass the check
# and lint with no finding.
# usage: promtool_check.sh PROMTOOL ROUTE_SNAPSHOT NETLINK_FAULT_SHIM SCRATCH
set -euo pipefail
promtool=$1 tool=$2 shim=$3 scratch=$4
rm -rf "$scratch" && mkdir -p "$scratch"
ip -6 -batch - <<'ROUTES6'
address add 2001:db8:e::1/64 dev rode-pkg-veth15 nodad
route add default via 2001:db8:e::fe
route add 2001:db8:f::/48 via 2001:db8:e::2
rule add from 2001:db8:f::/48 lookup 100 pref 100
ROUTES6
out=$scratch/route_snapshot.prom
status=0

check() { # NAME EXPECTED_EXIT [ENV...] -- metrics arguments
  local name=$1 expected=$2 rc=0
  shift 2
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  env "${env[@]}" "$tool" metrics "$@" --output "$out" 2>"$scratch/$name.err" || rc=$?
  cp "$out" "$scratch/$name.prom"
  if [ "$rc" -ne "$expected" ]; then
    echo "FAIL $name: exit $rc, not $expected: $(cat "$scratch/$name.err")"; status=1; return
  fi
  if ! lint=$("$promtool" check metrics <"$out" 2>&1); then
    echo "FAIL $name: promtool check metrics: $lint"; status=1; return
  fi
  echo "ok   $name: $(grep -vc '^#' "$out") samples pass promtool check metrics"
}

check plain_host 0 --
for family in inet inet6; do
  grep -q "^route_snapshot_routes{family=\"$family\",table=\"main\",protocol=\"boot\",type=\"unicast\"} " "$out" &&
    grep -q "^route_snapshot_default_routes{family=\"$family\",table=\"main\"} 1$" "$out" &&
    grep -q "^route_snapshot_rules{family=\"$family\"} " "$out" ||
    { echo "FAIL plain_host: no $family main/boot/unicast, default route or rule series"; status=1; }
done

"$tool" save "$scratch/baseline.snap" >/dev/null
ip route change 192.0.2.0/24 via 10.0.0.9 metric 50
ip route add 198.18.0.0/24 via 10.0.0.18
ip -6 route change 2001:db8:f::/48 via 2001:db8:e::3
check drifted 0 -- --against "$scratch/baseline.snap"
grep -q '^route_snapshot_drift{family="inet",section="routes",kind="added"} 1$' "$out" &&
  grep -q '^route_snapshot_drift{family="inet",section="routes",kind="changed"} 1$' "$out" &&
  grep -q '^route_snapshot_drift{family="inet",section="routes",kind="removed"} 0$' "$out" &&
  grep -q '^route_snapshot_drift{family="inet6",section="routes",kind="changed"} 1$' "$out" &&
  grep -q '^route_snapshot_drift{family="inet6",section="rules",kind="added"} 0$' "$out" ||
  { echo "FAIL drifted: drift series: $(grep drift "$out")"; status=1; }

# What watch keeps in --metrics PATH: the same series, its counters and the
# drift, left whole when SIGTERM ends it.
watched=$scratch/watch.prom
"$tool" watch --against "$scratch/baseline.snap" --metrics "$watched" >"$scratch/watch.out" 2>"$scratch/watch.err" &
watcher=$!
for _ in $(seq 600); do grep -q '^route_snapshot_watch_resyncs_total ' "$watched" 2>/dev/null && break; sleep 0.1; done
ip route add 198.18.1.0/24 via 10.0.0.18
for _ in $(seq 600); do grep -q '^route_snapshot_drift{family="inet",section="routes",kind="added"} 2$' "$watched" && break; sleep 0.1; done
kill -TERM "$watcher"
if ! wait "$watcher"; then
  echo "FAIL watch: did not end cleanly on SIGTERM: $(cat "$scratch/watch.err")"; status=1
elif ! lint=$("$promtool" check metrics <"$watched" 2>&1); then
  echo "FAIL watch: promtool check metrics: $lint"; status=1
elif ! grep -qE '^route_snapshot_watch_changes_total\{kind="route",event="notified"\} [1-9]' "$watched" ||
  ! grep -q '^route_snapshot_drift{family="inet",section="routes",kind="added"} 2$' "$watched" ||
  ! grep -q '^route_snapshot_drift{family="inet6",section="routes",kind="changed"} 1$' "$watched"; then
  echo "FAIL watch: $(grep -E 'drift|changes_total' "$watched")"; status=1
else
  echo "ok   watch: $(grep -vc '^#' "$watched") samples pass promtool check metrics"
fi
ip route del 198.18.1.0/24

check failed_read 1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$shim" -- --against "$scratch/baseline.snap"
grep -q '^route_snapshot_read_success 0$' "$out" || { echo "FAIL failed_read: route_snapshot_read_success is not 0"; status=1; }
grep -q '^route_snapshot_last_success_timestamp_seconds ' "$out" ||
  { echo "FAIL failed_read: the last success of the text before is lost"; status=1; }

exit "$status"
