#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak resident size of `route_snapshot apply` against the size of the file
# it applies and against `diff` of the same file, in a private network
# namespace: N /32 routes in table 100 (through an on-link gateway), saved;
# then diff, apply --dry-run of the state as saved, the same after 1% of the
# routes drifted, apply of that drift, and apply --dry-run and apply onto the
# emptied table. Each line gives the peak in KiB and as a multiple of the
# file. Memory is not a matter of load, so each command runs once.
#
#   bench/apply_memory.sh [ROUTE_SNAPSHOT] [ROUTES...]
# ROUTE_SNAPSHOT defaults to build/tools/route_snapshot, ROUTES to
# "100000 1000000". It needs root, or user namespaces.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns RODE_APPLY_MEMORY_IN_NETNS "$@"

tool=$(realpath "${1:-build/tools/route_snapshot}")
shift || true
sizes=("${@:-100000 1000000}")
bench_need_tool "$tool"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ROUTE_SNAPSHOT_RUN_DIR="$work/run"
bench_gateway_link

for routes in ${sizes[*]}; do
  ip route flush table 100 2>/dev/null || true
  awk -v n="$routes" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "route add %d.%d.%d.%d/32 via 172.16.0.1 dev bench0 table 100\n", 10 + int(i / 16777216), int(i / 65536) % 256, int(i / 256) % 256, i % 256
  }' >"$work/build.ip"
  ip -batch "$work/build.ip"
  "$tool" save "$work/routes.snap" >/dev/null
  size=$(stat -c %s "$work/routes.snap")
  echo "$routes routes, file $size bytes:"
  peak() {
    local name=$1 kib
    shift
    kib=$(bench_peak_kib "$work/time" "$@")
    awk -v name="$name" -v kib="$kib" -v size="$size" 'BEGIN { printf "  %-30s %9d KiB  %5.2f x the file\n", name, kib, kib * 1024 / size }'
  }
  peak "diff" "$tool" diff "$work/routes.snap"
  peak "apply --dry-run, as saved" "$tool" apply --dry-run "$work/routes.snap"
  grep -m $((routes / 100)) 'route add' "$work/build.ip" | sed 's/route add/route change/; s/172.16.0.1 /172.16.0.3 /' |
    ip -batch -
  peak "apply --dry-run, 1% drifted" "$tool" apply --dry-run "$work/routes.snap"
  peak "apply, 1% drifted" "$tool" apply "$work/routes.snap"
  ip route flush table 100
  peak "apply --dry-run, onto empty" "$tool" apply --dry-run --table 100 "$work/routes.snap"
  peak "apply, onto empty" "$tool" apply --table 100 "$work/routes.snap"
done
