# SPDX-License-Identifier: MIT
# What the whole-process benchmark scripts share; each sources it first:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Runs the calling script again, with the same arguments, in a private
# network namespace of its own (a plain unshare -n as root, with a user
# namespace that maps the user to root otherwise), unless this run already is
# that one: the environment variable named MARK tells them apart. With
# BENCH_CPUS set (a taskset list, "13,14"), the run and everything it starts
# is pinned to those CPUs.
#   bench_in_private_netns MARK "$@"
bench_in_private_netns() {
  local mark=$1
  shift
  if [ "${!mark:-}" != 1 ]; then
    local flags pin=()
    if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
    [ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
    export "$mark=1"
    exec "${pin[@]}" unshare "${flags[@]}" "$BASH" "$0" "$@"
  fi
}

# Every script times its commands in interleaved rounds, each command once a
# round (the order turned around every other round), and bench/rounds.py
# reports the median and range of the ratios taken within the rounds. One
# timed run of COMMAND... (run in this shell, output thrown away; "eval" for
# a command line) goes to the file TIMES as "ROUND SECONDS NAME".
#   bench_time TIMES ROUND NAME COMMAND...
bench_time() {
  local times=$1 round=$2 name=$3
  shift 3
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  echo "$round $((${end/./} - ${start/./}))e-6 $name" >>"$times"
}

# The names of NAME... in the order round ROUND runs them: as given in odd
# rounds, turned around in even ones, into the array bench_order.
#   bench_round_order ROUND NAME...
bench_round_order() {
  local round=$1
  shift
  bench_order=("$@")
  if [ $((round % 2)) -eq 0 ]; then
    local i
    bench_order=()
    for ((i = $#; i >= 1; i--)); do bench_order+=("${!i}"); done
  fi
}

# One round timed by hyperfine: HYPERFINE_ARGS... (commands named with
# --command-name) run once, and every run of every command goes to TIMES as
# bench_time writes it.
#   bench_hyperfine_round TIMES ROUND HYPERFINE_ARGS...
bench_hyperfine_round() {
  local times=$1 round=$2
  shift 2
  hyperfine --style none --export-json "$times.json" "$@" >/dev/null 2>&1
  python3 - "$times.json" "$round" >>"$times" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    for t in r["times"]:
        print(sys.argv[2], t, r["command"])
PY
}

# The report of a times file: bench/rounds.py TIMES OURS:THEIRS:TARGET...
bench_report() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/rounds.py" "$@"
}

# Stops the script unless hyperfine is installed.
bench_need_hyperfine() {
  command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/install-deps --dev)" >&2; exit 1; }
}

# Stops the script unless TOOL is an executable.
bench_need_tool() {
  [ -x "$1" ] || { echo "$1: not an executable; build route_snapshot first" >&2; exit 1; }
}

# The link the benchmark tables route through, in the private namespace: lo
# up, and bench0 (172.16.0.2/16, up) with its peer up, so that 172.16.0.1
# is a gateway on bench0.
bench_gateway_link() {
  ip link set lo up
  ip link add bench0 type veth peer name bench0-peer
  ip link set bench0 up
  ip link set bench0-peer up
  ip address add 172.16.0.2/16 dev bench0
}

# Empties the main table of the routes under test (protocol static) of one
# family, -4 or -6. ip's flush gives up after a while on a loaded machine; it
# is run again until nothing is left.
#   bench_empty_table -4|-6
bench_empty_table() {
  local family=$1 tries=0
  while [ -n "$(ip "$family" route show table main proto static | head -n 1)" ]; do
    ip "$family" route flush table main proto static >/dev/null 2>&1 || true
    tries=$((tries + 1))
    [ "$tries" -lt 10 ] || { echo "the main table cannot be emptied" >&2; exit 1; }
  done
}

# Peak resident size in KiB of one run of "$@", output thrown away; time's
# report goes to the file FILE.
#   bench_peak_kib FILE COMMAND...
bench_peak_kib() {
  local report=$1
  shift
  /usr/bin/time -f %M -o "$report" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$report"  # after a "Command exited with non-zero status" line
}
