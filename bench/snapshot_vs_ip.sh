#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# route_snapshot against ip over the same tables in a private network
# namespace, all timed in one run of this script:
#   1,000,000 /24 routes:
#     show          / ip -4 route show table all          at most 0.5
#     show --json   / ip -4 -j -d route show table all    at most 0.55
#     save          / ip route save                       at most 0.5
#     diff          / ip route save                       at most 1.0
#   (ip route save writes to a file beside the tool's, as save does: both pay
#   for writing it)
#     peak resident size of each at most 16 MiB + 2x the larger of the
#     snapshot file and the live table's dump (ip route save's output)
#   2048 routes:
#     diff          / ip -4 route show table all          at most 1.0
#   the dump floor: one dump of the routes through the netlink layer, doing
#   nothing with them (the kernel's own cost, under every reader), for scale
#   a crafted file of 2048 records of 8190 nexthops each:
#     diff          at most 10 s, within the same memory bound
#
#   bench/snapshot_vs_ip.sh ROUTE_SNAPSHOT SNAPSHOT_BENCH_TABLES [ROUTES] [RUNS] [BASELINE]
# ROUTES defaults to 1000000, RUNS (rounds of every command, per table) to 5;
# the table of 2048 routes, whose commands take milliseconds, gets six times
# the rounds. BASELINE, another build of route_snapshot (the one before a
# change), has its save timed in the same rounds over the large table and
# reported against ip's and against ours.
# Each ratio is the median of the rounds' ratios, with their range.
# It needs root, or user namespaces; BENCH_CPUS pins it (lib.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns RODE_SNAPSHOT_BENCH_IN_NETNS "$@"

tool=$(realpath "$1")
tables=$(realpath "$2")
routes=${3:-1000000}
runs=${4:-5}
baseline=${5:+$(realpath "$5")}
[ -z "$baseline" ] || bench_need_tool "$baseline"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bench_gateway_link

# Peak resident size in KiB of one run of "$@", output thrown away.
peak_kib() { bench_peak_kib "$scratch/rss" "$@"; }

# Times the commands of one table: NAME COMMAND pairs. The machine's load
# drifts while they are timed, so they are timed in rounds, each command once
# a round, one after the other (the order turned around every other round),
# and each ratio is taken within the rounds. Each run is timed around the
# command itself in this shell (bench_time): hyperfine's correction for the
# start of its shell took the whole time of some commands of a few
# milliseconds and gave them 0.
time_commands() {
  local label=$1 rounds=$2
  shift 2
  local names=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  local round i
  : >"$scratch/$label.times"
  for round in $(seq "$rounds"); do
    bench_round_order "$round" $(seq 0 $((${#names[@]} - 1)))
    for i in "${bench_order[@]}"; do
      bench_time "$scratch/$label.times" "$round" "${names[i]}" eval "${commands[i]}"
    done
  done
}

measure_table() {
  local label=$1 rounds=$2
  shift 2
  "$tool" save "$scratch/$label.snap" >/dev/null
  ip route save > "$scratch/$label.ipsave"
  time_commands "$label" "$rounds" "$@" \
    "ip show" "ip -4 route show table all >/dev/null" \
    "ip -j -d show" "ip -4 -j -d route show table all >/dev/null" \
    "ip save" "ip route save >$scratch/$label.ip.out" \
    "dump floor" "$tables dump" \
    "show" "$tool show >/dev/null" \
    "show --json" "$tool show --json >/dev/null" \
    "save" "$tool save $scratch/$label.out.snap >/dev/null" \
    "diff" "$tool diff $scratch/$label.snap >/dev/null"
  {
    echo "file $(stat -c %s "$scratch/$label.snap")"
    echo "dump $(stat -c %s "$scratch/$label.ipsave")"
    echo "rss show $(peak_kib "$tool" show)"
    echo "rss show--json $(peak_kib "$tool" show --json)"
    echo "rss save $(peak_kib "$tool" save "$scratch/$label.out.snap")"
    echo "rss diff $(peak_kib "$tool" diff "$scratch/$label.snap")"
    echo "rss ip-save $(peak_kib sh -c "ip route save >$scratch/$label.ip.out")"
  } > "$scratch/$label.sizes"
}

"$tables" routes 2048 bench0 172.16.0.1
measure_table small $((runs * 6))
ip route flush table main proto static
"$tables" routes "$routes" bench0 172.16.0.1
measure_table large "$runs" ${baseline:+"baseline save" "$baseline save $scratch/large.base.snap >/dev/null"}

"$tables" crafted "$scratch/crafted.snap" 2048 8190
start=$(date +%s%N)
"$tool" diff "$scratch/crafted.snap" >/dev/null && status=0 || status=$?
end=$(date +%s%N)
{
  echo "crafted_seconds $(((end - start) / 1000000))e-3"
  echo "crafted_status $status"
  echo "crafted_file $(stat -c %s "$scratch/crafted.snap")"
  echo "crafted_rss $(peak_kib "$tool" diff "$scratch/crafted.snap")"
} > "$scratch/crafted.sizes"

python3 - "$scratch" "$routes" <<'PY'
import glob, json, statistics, sys
scratch, routes = sys.argv[1], sys.argv[2]
def load(label):
    sizes = {}
    for line in open(f"{scratch}/{label}.sizes"):
        *key, value = line.split()
        sizes[" ".join(key)] = int(value)
    return sizes
def verdict(ok):
    return "met" if ok else "NOT met"
for label, count in (("large", routes), ("small", "2048")):
    s = load(label)
    print(f"== {count} routes: peak resident sizes")
    bound = 16 * 1024 + 2 * max(s["file"], s["dump"]) / 1024
    for cmd in ("show", "show--json", "save", "diff"):
        rss = s[f"rss {cmd}"]
        print(f"  peak RSS {cmd:10s} {rss / 1024:7.1f} MiB (bound {bound / 1024:.1f} MiB: {verdict(rss <= bound)})")
    print(f"  peak RSS ip save   {s['rss ip-save'] / 1024:7.1f} MiB; file {s['file'] / 2**20:.1f} MiB, dump {s['dump'] / 2**20:.1f} MiB")
c = {}
for line in open(f"{scratch}/crafted.sizes"):
    key, value = line.split()
    c[key] = float(value)
bound = 16 * 2**20 + 2 * c["crafted_file"]
print(f"== crafted file of 2048 x 8190 nexthops ({c['crafted_file'] / 1e6:.0f} MB)")
print(f"  diff {c['crafted_seconds']:.2f} s, exit {int(c['crafted_status'])} (target at most 10 s: {verdict(c['crafted_seconds'] <= 10)})")
print(f"  peak RSS {c['crafted_rss'] / 1024:.1f} MiB (bound {bound / 2**20:.1f} MiB: {verdict(c['crafted_rss'] * 1024 <= bound)})")
PY
echo "== $routes routes, interleaved rounds"
bench_report "$scratch/large.times" "show:ip show:0.5" "show --json:ip -j -d show:0.55" "save:ip save:0.5" \
  "diff:ip save:1.0" "dump floor:ip save:-" "save:dump floor:-" \
  ${baseline:+"baseline save:ip save:0.5" "save:baseline save:-" "baseline save:dump floor:-"}
echo "== 2048 routes, interleaved rounds"
bench_report "$scratch/small.times" "diff:ip show:1.0" "show:ip show:-" "show --json:ip -j -d show:-" "save:ip save:-"
