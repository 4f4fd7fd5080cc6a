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
