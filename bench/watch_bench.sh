#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# route_snapshot watch under load (bench/watch_bench.py), in a private
# network namespace: the event rate, the latency, and start-up, resync and
# memory at ROUTES routes against diff.
# usage: watch_bench.sh ROUTE_SNAPSHOT [rate|latency|scale ...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_in_private_netns WATCH_BENCH_IN_NETNS "$@"
exec python3 "$(dirname "${BASH_SOURCE[0]}")/watch_bench.py" "$@"
