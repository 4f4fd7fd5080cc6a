#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# route_snapshot restore against ip route restore of the same routes, into
# an emptied main table of a private network namespace, all timed in one run
# of this script, over 1,000,000, 200,000 and 2048 /24 routes:
#   restore / ip route restore                at most 0.6
#   peak resident size of restore             at most 16 MiB + 2x the snapshot file
# and a crafted file of 2048 records of 8190 nexthops each, on a host that
# has all 8190 of its interfaces (so every one is mapped by name):
#   restore --dry-run                          at most 10 s, within the same memory bound
#
#   bench/restore_vs_ip.sh ROUTE_SNAPSHOT SNAPSHOT_BENCH_TABLES [RUNS] [SIZES]
# RUNS (rounds of the two commands, per table) defaults to 5, SIZES to
# "1000000 200000 2048" (tables of at most 10,000 routes get six times the
# rounds). It needs root, or user namespaces.
set -euo pipefail

if [ "${RODE_RESTORE_BENCH_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
  RODE_RESTORE_BENCH_IN_NETNS=1 exec unshare "${flags[@]}" "$BASH" "$0" "$@"
fi

tool=$(realpath "$1")
tables=$(realpath "$2")
runs=${3:-5}
sizes=${4:-1000000 200000 2048}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

ip link set lo up
ip link add bench0 type veth peer name bench0-peer
ip link set bench0 up
ip link set bench0-peer up
ip address add 172.16.0.2/16 dev bench0

# Peak resident size in KiB of one run of "$@", output thrown away.
peak_kib() {
  /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$scratch/rss"  # after a "Command exited with non-zero status" line
}

# Empties the main table of the routes under test. ip's flush gives up
# after a while on a loaded machine; it is run again until nothing is left.
empty_table() {
  local tries=0
  while [ -n "$(ip -4 route show table main proto static | head -n 1)" ]; do
    ip route flush table main proto static >/dev/null 2>&1 || true
    tries=$((tries + 1))
    [ "$tries" -lt 10 ] || { echo "the main table cannot be emptied" >&2; exit 1; }
  done
}

# Seconds (with nanoseconds) that one run of "$@" takes, output thrown away.
seconds_of() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo "$(((end - start) / 1000))e-6"
}

for count in $sizes; do
  "$tables" routes "$count" bench0 172.16.0.1
  "$tool" save "$scratch/$count.snap" >/dev/null
  ip route save table main proto static > "$scratch/$count.ipsave"
  # Rounds of the two commands one after the other, each into the emptied
  # table, so that a change in the machine's load falls on both alike. The
  # flush is not timed, nor the kernel's freeing of the flushed routes
  # after it, which is waited out. Small tables get more rounds.
  settle=$((count / 250000 + 1))
  rounds=$runs
  [ "$count" -le 10000 ] && rounds=$((runs * 6))
  : > "$scratch/$count.times"
  for round in $(seq "$rounds"); do
    empty_table; sleep "$settle"
    echo "ip $(seconds_of bash -c "ip route restore < $scratch/$count.ipsave")" >> "$scratch/$count.times"
    empty_table; sleep "$settle"
    echo "restore $(seconds_of "$tool" restore "$scratch/$count.snap")" >> "$scratch/$count.times"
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

python3 - "$scratch" $sizes <<'PY'
import statistics, sys
scratch, sizes = sys.argv[1], sys.argv[2:]
def verdict(ok):
    return "met" if ok else "NOT met"
def read_sizes(label):
    out = {}
    for line in open(f"{scratch}/{label}.sizes"):
        key, value = line.split()
        out[key] = float(value)
    return out
for count in sizes:
    runs = {"ip": [], "restore": []}
    for line in open(f"{scratch}/{count}.times"):
        name, value = line.split()
        runs[name].append(float(value))
    t = {name: statistics.median(values) for name, values in runs.items()}
    s = read_sizes(count)
    ratio = t["restore"] / t["ip"]
    bound = 16 * 1024 + 2 * s["file"] / 1024
    print(f"== {count} routes ({int(s['added'])} restored in the memory run), {len(runs['ip'])} rounds")
    print(f"  ip route restore median {t['ip'] * 1e3:9.1f} ms")
    print(f"  restore          median {t['restore'] * 1e3:9.1f} ms")
    print(f"  restore / ip route restore = {ratio:.2f} (at most 0.6: {verdict(ratio <= 0.6)})")
    print(f"  restore peak RSS {s['rss'] / 1024:.1f} MiB, bound {bound / 1024:.1f} MiB ({verdict(s['rss'] <= bound)})")
c = read_sizes("crafted")
bound = 16 * 1024 + 2 * c["crafted_file"] / 1024
print(f"== crafted file, 2048 records x 8190 nexthops ({c['crafted_file'] / 1e6:.0f} MB)")
print(f"  restore --dry-run {c['crafted_seconds']:.2f} s, exit {int(c['crafted_status'])}, "
      f"{int(c['crafted_lines'])} routes would be added (at most 10 s: {verdict(c['crafted_seconds'] <= 10)})")
print(f"  peak RSS {c['crafted_rss'] / 1024:.1f} MiB, bound {bound / 1024:.1f} MiB ({verdict(c['crafted_rss'] <= bound)})")
PY
