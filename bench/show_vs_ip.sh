#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process timing of `route_snapshot show -4` and `show -4 --json` against
# `ip -4 route show table all` and `ip -j -4 route show table all`, over the
# same table of 2048 routes in a private network namespace, all four timed in
# one run of this script. Prints the medians and the two ratios (medians of
# the rounds' ratios, with their range) with their targets:
#   show --json / ip -j   at most 1.0
#   show / ip             at most 0.8
#
#   bench/show_vs_ip.sh [ROUTE_SNAPSHOT] [RUNS]
# ROUTE_SNAPSHOT defaults to build/tools/route_snapshot, RUNS to 300.
# It needs root, or user namespaces, and hyperfine; BENCH_CPUS pins it (lib.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns RODE_SHOW_BENCH_IN_NETNS "$@"

tool=$(realpath "${1:-build/tools/route_snapshot}")
runs=${2:-300}
bench_need_hyperfine
bench_need_tool "$tool"

# 2048 /32 routes through an on-link gateway, and nothing else in the dump:
# lo is up without its addresses, and no other address is set. The library
# holds at most 2048 records, and any route message after the 2048th fails the
# read, so the table is exactly that large.
{
  echo "link set lo up"
  echo "address flush dev lo"
  echo "link add bench0 type veth peer name bench0-peer"
  echo "link set bench0 up"
  echo "link set bench0-peer up"
  for i in $(seq 0 2047); do
    echo "route add 10.1.$((i / 256)).$((i % 256))/32 via 172.16.0.1 dev bench0 onlink"
  done
} | ip -batch -

routes=$("$tool" show -4 --json | grep -c '"dest_ip"' || true)
[ "$routes" -eq 2048 ] || { echo "route_snapshot lists $routes routes, not 2048" >&2; exit 1; }

# The machine's load drifts while the commands are timed, so they are timed
# in rounds, the four commands one after the other in each round (their
# order turned around every other round), and each ratio is taken within
# the rounds.
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
rounds=10
for round in $(seq "$rounds"); do
  bench_round_order "$round" "ip" "ip -4 route show table all" "ip -j" "ip -j -4 route show table all" \
    "show" "$tool show -4" "show --json" "$tool show -4 --json"
  # The pairs come back turned around too: command first, then its name.
  args=()
  for ((i = 0; i < ${#bench_order[@]}; i += 2)); do
    if [ $((round % 2)) -eq 0 ]; then
      args+=(--command-name "${bench_order[i + 1]}" "${bench_order[i]}")
    else
      args+=(--command-name "${bench_order[i]}" "${bench_order[i + 1]}")
    fi
  done
  bench_hyperfine_round "$results/times" "$round" --shell=none --warmup 5 --runs $(((runs + rounds - 1) / rounds)) \
    "${args[@]}"
done
bench_report "$results/times" "show --json:ip -j:1.0" "show:ip:0.8"
