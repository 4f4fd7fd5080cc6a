#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# route_snapshot restore against ip route restore of the same routes, into
# an emptied main table of a private network namespace, all timed in one run
# of this script, over 1,000,000, 100,000 and 2048 /24 routes, in rounds that
# alternate the two commands, the ratio taken within each round:
#   restore / ip route restore                at most 0.48 (0.6 at 10,000 routes or fewer)
#   peak resident size of restore             at most 16 MiB + 2x the snapshot file
# and a crafted file of 2048 records of 8190 nexthops each, on a host that
# has all 8190 of its interfaces (so every one is mapped by name):
#   restore --dry-run                          at most 10 s, within the same memory bound
#
#   bench/restore_vs_ip.sh ROUTE_SNAPSHOT SNAPSHOT_BENCH_TABLES [RUNS] [SIZES] [BASELINE]
# RUNS (rounds of the two commands, per table) defaults to 5, SIZES to
# "1000000 100000 2048" (tables of at most 10,000 routes get six times the
# rounds). BASELINE, another build of route_snapshot (the one before a
# change), has its restore timed in the same rounds and reported against
# ip's and against ours. BENCH_CRAFTED=0 leaves out the crafted file. It
# needs root, or user namespaces; BENCH_CPUS pins it (lib.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns RODE_RESTORE_BENCH_IN_NETNS "$@"

tool=$(realpath "$1")
tables=$(realpath "$2")
runs=${3:-5}
sizes=${4:-1000000 100000 2048}
baseline=${5:+$(realpath "$5")}
[ -z "$baseline" ] || bench_need_tool "$baseline"
crafted=${BENCH_CRAFTED:-1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bench_gateway_link

# Peak resident size in KiB of one run of "$@", output thrown away.
peak_kib() { bench_peak_kib "$scratch/rss" "$@"; }

# The main table emptied of the routes under test (lib.sh).
empty_table() { bench_empty_table -4; }

for count in $sizes; do
  "$tables" routes "$count" bench0 172.16.0.1
  "$tool" save "$scratch/$count.snap" >/dev/null
  ip route save table main proto static > "$scratch/$count.ipsave"
  # Rounds of the two commands, their order turned around every other
  # round, each into the emptied table, so that a change in the machine's
  # load falls on both alike. The flush is not timed, nor the kernel's
  # freeing of the flushed routes after it, which is waited out. Small
  # tables get more rounds.
  settle=$((count / 250000 + 1))
  rounds=$runs
  [ "$count" -le 10000 ] && rounds=$((runs * 6))
  : > "$scratch/$count.times"
  for round in $(seq "$rounds"); do
    # With a baseline the three are also rotated, so that each takes each
    # place in turn (six rounds give every order).
    names=(ip restore ${baseline:+baseline})
    shift_by=$(((round - 1) / 2 % ${#names[@]}))
    bench_round_order "$round" "${names[@]:shift_by}" "${names[@]:0:shift_by}"
    for who in "${bench_order[@]}"; do
      empty_table; sleep "$settle"
      case $who in
      ip) bench_time "$scratch/$count.times" "$round" "ip route restore" eval "ip route restore < $scratch/$count.ipsave" ;;
      restore) bench_time "$scratch/$count.times" "$round" "restore" "$tool" restore "$scratch/$count.snap" ;;
      baseline) bench_time "$scratch/$count.times" "$round" "baseline restore" "$baseline" restore "$scratch/$count.snap" ;;
      esac
    done
  done
  empty_table; sleep "$settle"
  {
    echo "file $(stat -c %s "$scratch/$count.snap")"
    echo "rss $(peak_kib "$tool" restore "$scratch/$count.snap")"
    echo "added $(ip -4 route show table main proto static | wc -l)"
  } > "$scratch/$count.sizes"
  empty_table
done

# 8190 interfaces n1 ... n8190, the names the crafted file saved.
if [ "$crafted" != 0 ]; then
  for k in $(seq 1 8190); do echo "link add n$k link bench0 type macvlan"; done | ip -batch -
  "$tables" crafted "$scratch/crafted.snap" 2048 8190
  start=$(date +%s%N)
  "$tool" restore --dry-run "$scratch/crafted.snap" >"$scratch/crafted.out" && status=0 || status=$?
  end=$(date +%s%N)
  {
    echo "crafted_seconds $(((end - start) / 1000000))e-3"
    echo "crafted_status $status"
    echo "crafted_lines $(grep -c '^would add ' "$scratch/crafted.out" || true)"
    echo "crafted_file $(stat -c %s "$scratch/crafted.snap")"
    echo "crafted_rss $(peak_kib "$tool" restore --dry-run "$scratch/crafted.snap")"
  } > "$scratch/crafted.sizes"
fi

python3 - "$scratch" "$crafted" $sizes <<'PY'
import statistics, sys
scratch, crafted, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
def verdict(ok):
    return "met" if ok else "NOT met"
def read_sizes(label):
    out = {}
    for line in open(f"{scratch}/{label}.sizes"):
        key, value = line.split()
        out[key] = float(value)
    return out
for count in sizes:
    s = read_sizes(count)
    bound = 16 * 1024 + 2 * s["file"] / 1024
    print(f"== {count} routes ({int(s['added'])} restored in the memory run)")
    print(f"  restore peak RSS {s['rss'] / 1024:.1f} MiB, bound {bound / 1024:.1f} MiB ({verdict(s['rss'] <= bound)})")
if crafted == "0":
    sys.exit(0)
c = read_sizes("crafted")
bound = 16 * 1024 + 2 * c["crafted_file"] / 1024
print(f"== crafted file, 2048 records x 8190 nexthops ({c['crafted_file'] / 1e6:.0f} MB)")
print(f"  restore --dry-run {c['crafted_seconds']:.2f} s, exit {int(c['crafted_status'])}, "
      f"{int(c['crafted_lines'])} routes would be added (at most 10 s: {verdict(c['crafted_seconds'] <= 10)})")
print(f"  peak RSS {c['crafted_rss'] / 1024:.1f} MiB, bound {bound / 1024:.1f} MiB ({verdict(c['crafted_rss'] <= bound)})")
PY
for count in $sizes; do
  target=0.48
  [ "$count" -le 10000 ] && target=0.6
  echo "== $count routes, interleaved rounds"
  pairs=("restore:ip route restore:$target")
  [ -z "$baseline" ] || pairs+=("baseline restore:ip route restore:-" "restore:baseline restore:-")
  bench_report "$scratch/$count.times" "${pairs[@]}"
done
