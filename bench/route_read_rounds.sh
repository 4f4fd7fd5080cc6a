#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The table read at 2048 routes over several runs of route_read_bench, of
# one build or of two in alternation (the order turned around every other
# round): each run times the floor and the library in random interleaving
# and gives their ratio, so the ratio is taken within a run and
# bench/rounds.py reports its median and range over the runs. With a
# baseline build, its ratio is measured in the same rounds, and the ratio of
# the two builds' library times within each round is reported too.
#   bench/route_read_rounds.sh ROUTE_READ_BENCH [BASELINE_ROUTE_READ_BENCH] [RUNS, 8]
# BENCH_CPUS (a taskset list, "13,14") pins the runs to those CPUs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ours=$1
baseline=${2:-}
runs=${3:-8}
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
times=$(mktemp /tmp/route-read-rounds-XXXXXX)
trap 'rm -f "$times"' EXIT

builds=(ours)
[ -z "$baseline" ] || builds+=(baseline)
for ((round = 1; round <= runs; round++)); do
  bench_round_order "$round" "${builds[@]}"
  for build in "${bench_order[@]}"; do
    program=$ours
    [ "$build" = ours ] || program=$baseline
    # The summary's rows, in µs: "2048_routes_1_link  floor  exact (ratio)  library (ratio) ..."
    "${pin[@]}" "$program" --benchmark_repetitions=20 --benchmark_min_time=0.1 \
      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
      --benchmark_filter='^(floor|library)/2048' 2>/dev/null |
      awk -v round="$round" -v build="$build" '
        /^Median CPU time/ { summary = 1 }
        /^Nanoseconds/ { summary = 0 }
        summary && /^2048_routes/ {
          gsub(/\([^)]*\)/, "")  # the ratios, leaving: table, floor, exact_receive, library, libnl
          links = $1 ~ /_1_link$/ ? "1 link" : "8 links"
          printf "%d %se-6 %s floor, %s\n", round, $2, build, links
          printf "%d %se-6 %s library, %s\n", round, $4, build, links
        }' >>"$times"
  done
done

pairs=()
for build in "${builds[@]}"; do
  for links in "1 link" "8 links"; do
    pairs+=("$build library, $links:$build floor, $links:1.12")
  done
done
if [ -n "$baseline" ]; then
  for links in "1 link" "8 links"; do
    pairs+=("ours library, $links:baseline library, $links:-")
  done
fi
python3 "$(dirname "${BASH_SOURCE[0]}")/rounds.py" "$times" "${pairs[@]}"
