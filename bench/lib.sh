# SPDX-License-Identifier: MIT
# What the whole-process benchmark scripts share; each sources it first:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Runs the calling script again, with the same arguments, in a private
# network namespace of its own (a plain unshare -n as root, with a user
# namespace that maps the user to root otherwise), unless this run already is
# that one: the environment variable named MARK tells them apart.
#   bench_in_private_netns MARK "$@"
bench_in_private_netns() {
  local mark=$1
  shift
  if [ "${!mark:-}" != 1 ]; then
    local flags
    if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
    export "$mark=1"
    exec unshare "${flags[@]}" "$BASH" "$0" "$@"
  fi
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

# Peak resident size in KiB of one run of "$@", output thrown away; time's
# report goes to the file FILE.
#   bench_peak_kib FILE COMMAND...
bench_peak_kib() {
  local report=$1
  shift
  /usr/bin/time -f %M -o "$report" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$report"  # after a "Command exited with non-zero status" line
}
