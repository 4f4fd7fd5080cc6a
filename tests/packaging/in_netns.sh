#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private network namespace of its own with lo up, so that
# nothing it reads or changes is the machine's routing table. With
# --with-routes the namespace also gets a veth pair and routes of several
# kinds: default, via a gateway, connected, a host route with a preferred
# source, one in another table, and two that are not unicast.
# Exit status 77 (skipped) when no namespace can be made, 1 under CI=true.
set -euo pipefail

if [ "${RODE_PKG_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
  if ! why=$(unshare "${flags[@]}" true 2>&1); then
    echo "cannot create a private network namespace (unshare ${flags[*]}): $why" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
  RODE_PKG_IN_NETNS=1 exec unshare "${flags[@]}" "$BASH" "$0" "$@"
fi

ip link set lo up
if [ "${1:-}" = --with-routes ]; then
  shift
  # The interface name has the full 15 characters a record's text holds.
  ip -batch - <<'ROUTES'
link add rode-pkg-veth15 type veth peer name rode-pkg-peer
address add 10.0.0.1/24 dev rode-pkg-veth15
link set rode-pkg-veth15 up
link set rode-pkg-peer up
route add default via 10.0.0.254
route add 192.0.2.0/24 via 10.0.0.2 metric 50
route add 198.51.100.7 dev rode-pkg-veth15 src 10.0.0.1
route add 203.0.113.0/25 via 10.0.0.3 table 100
route add 100.64.0.0/10 dev rode-pkg-veth15 proto static
route add blackhole 192.0.2.128/25
route add unreachable 198.18.0.0/15
ROUTES
fi
exec "$@"
