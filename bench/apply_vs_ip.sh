#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process timing of `route_snapshot apply` over 100,000 routes against
# what an operator does today to get the same table back, all timed in one
# run of this script in a private network namespace:
#   1% drift   apply (read, plan, undo file, 1,000 changes, verification)
#              against `ip route flush table 100` + `ip route restore` of a
#              saved copy; target at most 0.08
#   empty      apply onto an empty table 100 against `ip route restore`;
#              target at most 0.52; `route_snapshot restore` of the same
#              file, pipelined, is timed beside them as the kernel's floor
# Before each timed run the table is drifted again (or emptied), untimed.
# The commands are timed in rounds, each once a round, their order turned
# around every other round, and each ratio is taken within the rounds.
#
#   bench/apply_vs_ip.sh [ROUTE_SNAPSHOT] [RUNS] [BASELINE]
# ROUTE_SNAPSHOT defaults to build/tools/route_snapshot, RUNS (rounds) to 10.
# BASELINE, another build of route_snapshot (the one before a change), has
# both applies timed in the same rounds, and each reported against ours.
# It needs root, or user namespaces; BENCH_CPUS pins it (lib.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns RODE_APPLY_BENCH_IN_NETNS "$@"

tool=$(realpath "${1:-build/tools/route_snapshot}")
runs=${2:-10}
bench_need_tool "$tool"
baseline=${3:+$(realpath "$3")}
[ -z "$baseline" ] || bench_need_tool "$baseline"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ROUTE_SNAPSHOT_RUN_DIR="$work/run"
routes=100000
changed=$((routes / 100))

# 100,000 /24 routes in table 100 (10.0.0.0/24, 10.0.1.0/24, ... into
# 11.0.0.0/8) through an on-link gateway, so that they need no connected
# route.
awk -v n="$routes" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "route add %d.%d.%d.0/24 via 172.16.0.2 dev bench0 onlink table 100\n", 10 + int(i / 65536), int(i / 256) % 256, i % 256
}' >"$work/build.ip"
ip link set lo up
ip link add bench0 type veth peer name bench0-peer
ip link set bench0 up
ip link set bench0-peer up
ip -batch "$work/build.ip"
[ "$(ip route show table 100 | wc -l)" -eq "$routes" ] || { echo "the table was not built" >&2; exit 1; }
ip route save table 100 >"$work/saved.ip"
"$tool" save "$work/routes.snap" >/dev/null

# 1% of the routes with another gateway.
grep -m "$changed" 'route add' "$work/build.ip" | sed 's/route add/route change/; s/172.16.0.2/172.16.0.3/' >"$work/drift.ip"

# The table as each command finds it, untimed: drifted by 1%, or empty.
drift() { ip -batch "$work/drift.ip"; }
empty() { ip route flush table 100; }

times="$work/times"
: >"$times"
for round in $(seq "$runs"); do
  bench_round_order "$round" apply flush apply-empty ip-restore restore ${baseline:+baseline baseline-empty}
  for who in "${bench_order[@]}"; do
    case $who in
    apply) drift; bench_time "$times" "$round" "apply" "$tool" apply "$work/routes.snap" ;;
    flush) drift; bench_time "$times" "$round" "ip flush + restore" \
      eval "ip route flush table 100 && ip route restore <$work/saved.ip" ;;
    apply-empty) empty; bench_time "$times" "$round" "apply onto empty" "$tool" apply --table 100 "$work/routes.snap" ;;
    ip-restore) empty; bench_time "$times" "$round" "ip restore onto empty" eval "ip route restore <$work/saved.ip" ;;
    restore) empty; bench_time "$times" "$round" "restore onto empty" "$tool" restore "$work/routes.snap" ;;
    baseline) drift; bench_time "$times" "$round" "baseline apply" "$baseline" apply "$work/routes.snap" ;;
    baseline-empty) empty; bench_time "$times" "$round" "baseline apply onto empty" \
      "$baseline" apply --table 100 "$work/routes.snap" ;;
    esac
  done
done

# The kernel's insertion cost bounds the second: route_snapshot restore
# sends the same requests pipelined, without the read, plan and verification.
pairs=("apply:ip flush + restore:0.08" "apply onto empty:ip restore onto empty:0.52"
  "restore onto empty:ip restore onto empty:-")
[ -z "$baseline" ] || pairs+=("baseline apply:ip flush + restore:-" "baseline apply onto empty:ip restore onto empty:-"
  "apply:baseline apply:-" "apply onto empty:baseline apply onto empty:-")
bench_report "$times" "${pairs[@]}"
