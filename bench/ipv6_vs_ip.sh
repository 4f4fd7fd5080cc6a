#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# route_snapshot -6 against ip -6 over the same IPv6 tables in a private
# network namespace, all timed in one run of this script, over 10,000,
# 100,000 and 1,000,000 /64 routes through one gateway (a full IPv6 Internet
# table is about 230,000), in interleaved rounds, the ratio taken within
# each round; the targets hold at 100,000 routes:
#     show -6         / ip -6 route show table all          at most 0.6
#     save -6         / ip -6 route save                    at most 0.6
#     diff -6         / ip -6 route save                    at most 1.0
#     restore -6      / ip -6 route restore                 at most 0.6
#   (ip -6 route save writes to a file beside the tool's, as save does; each
#   restore goes into the emptied main table, ip's from ip -6 route save
#   table main proto static, the tool's from its save of the whole table)
#     show -6 --json  / ip -6 -j -d route show table all    for scale
#     the dump floor: one IPv6 dump through the netlink layer, nothing kept
# and each command's time per route at every size, which stays flat when
# the cost grows linearly with the table; the peak resident size of each of
# the tool's commands at the largest size.
#
#   bench/ipv6_vs_ip.sh ROUTE_SNAPSHOT SNAPSHOT_BENCH_TABLES [RUNS] [SIZES]
# RUNS (rounds of every command, per table) defaults to 5, SIZES to
# "10000 100000 1000000" (tables of at most 10,000 routes get six times the
# rounds). It needs root, or user namespaces; BENCH_CPUS pins it (lib.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns RODE_IPV6_BENCH_IN_NETNS "$@"

tool=$(realpath "$1")
tables=$(realpath "$2")
runs=${3:-5}
sizes=${4:-10000 100000 1000000}
bench_need_tool "$tool"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bench_gateway_link
# The IPv6 side of the link: fd00:be::2/64 on bench0, so that fd00:be::1
# is a gateway on it; nodad, so that routes through it are taken at once.
ip address add fd00:be::2/64 dev bench0 nodad

# Peak resident size in KiB of one run of "$@", output thrown away.
peak_kib() { bench_peak_kib "$scratch/rss" "$@"; }

# The main table emptied of the routes under test (lib.sh).
empty_table() { bench_empty_table -6; }

# The readers, by name, and their command lines (eval'd in this shell).
reader_names=("ip show" "show" "ip -j -d show" "show --json" "ip save" "save" "diff" "dump floor")
reader_command() {
  local count=$1 name=$2
  case $name in
    "ip show") echo "ip -6 route show table all" ;;
    "show") echo "$tool show -6" ;;
    "ip -j -d show") echo "ip -6 -j -d route show table all" ;;
    "show --json") echo "$tool show -6 --json" ;;
    "ip save") echo "ip -6 route save >$scratch/$count.ip.out" ;;
    "save") echo "$tool save -6 $scratch/$count.out.snap" ;;
    "diff") echo "$tool diff -6 $scratch/$count.snap" ;;
    "dump floor") echo "$tables dump inet6" ;;
  esac
}

for count in $sizes; do
  empty_table
  "$tables" routes6 "$count" bench0 fd00:be::1
  "$tool" save -6 "$scratch/$count.snap" >/dev/null
  ip -6 route save table main proto static >"$scratch/$count.ipsave"
  rounds=$runs
  [ "$count" -le 10000 ] && rounds=$((runs * 6))
  : >"$scratch/$count.times"
  # The readers, every one once a round, their order turned around every
  # other round.
  for round in $(seq "$rounds"); do
    bench_round_order "$round" "${reader_names[@]}"
    for name in "${bench_order[@]}"; do
      bench_time "$scratch/$count.times" "$round" "$name" eval "$(reader_command "$count" "$name")"
    done
  done
  if [ "$count" = "${sizes##* }" ]; then
    {
      echo "show $(peak_kib "$tool" show -6)"
      echo "show--json $(peak_kib "$tool" show -6 --json)"
      echo "save $(peak_kib "$tool" save -6 "$scratch/$count.out.snap")"
      echo "diff $(peak_kib "$tool" diff -6 "$scratch/$count.snap")"
    } >"$scratch/rss.sizes"
  fi
  # restore against ip -6 route restore, each into the emptied table once
  # the kernel has freed the flushed routes; the flush is not timed.
  settle=$((count / 250000 + 1))
  for round in $(seq "$rounds"); do
    bench_round_order "$round" ip restore
    for who in "${bench_order[@]}"; do
      empty_table; sleep "$settle"
      if [ "$who" = ip ]; then
        bench_time "$scratch/$count.times" "$round" "ip restore" eval "ip -6 route restore <$scratch/$count.ipsave"
      else
        bench_time "$scratch/$count.times" "$round" "restore" "$tool" restore -6 "$scratch/$count.snap"
      fi
    done
  done
  if [ "$count" = "${sizes##* }" ]; then
    empty_table; sleep "$settle"
    echo "restore $(peak_kib "$tool" restore -6 "$scratch/$count.snap")" >>"$scratch/rss.sizes"
    echo "restored $(ip -6 route show table main proto static | wc -l)" >>"$scratch/rss.sizes"
  fi
  empty_table
  rm -f "$scratch/$count.out.snap" "$scratch/$count.ip.out"
done

for count in $sizes; do
  target() { [ "$count" = 100000 ] && echo "$1" || echo -; }
  echo "== $count IPv6 routes, interleaved rounds"
  bench_report "$scratch/$count.times" "show:ip show:$(target 0.6)" "save:ip save:$(target 0.6)" \
    "diff:ip save:$(target 1.0)" "restore:ip restore:$(target 0.6)" "show --json:ip -j -d show:-" \
    "dump floor:ip show:-" "show:dump floor:-" "save:dump floor:-"
done
python3 - "$scratch" $sizes <<'PY'
import statistics, sys
scratch, sizes = sys.argv[1], sys.argv[2:]
medians = {}
names = []
for count in sizes:
    runs = {}
    for line in open(f"{scratch}/{count}.times"):
        fields = line.split()
        runs.setdefault(" ".join(fields[2:]), []).append(float(fields[1]))
    for name, times in runs.items():
        if name not in names:
            names.append(name)
        medians[(name, count)] = statistics.median(times) / int(count) * 1e9
print("== ns per route (median time of each command / routes)")
print("  " + f"{'':16s}" + "".join(f"{int(c):>12,d}" for c in sizes))
for name in names:
    print("  " + f"{name:16s}" + "".join(f"{medians.get((name, c), float('nan')):12.0f}" for c in sizes))
rss = {}
for line in open(f"{scratch}/rss.sizes"):
    key, value = line.split()
    rss[key] = int(value)
print(f"== peak resident size at {int(sizes[-1]):,d} routes ({rss['restored']:,d} restored in the memory run)")
print("  " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in rss.items() if k != "restored"))
PY
