#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# route-snapshot-save.service's program started by hand through systemd-run
# with every setting of the unit's [Service] section, in a network namespace
# of its own (NetworkNamespacePath=), so that the hardening is shown to leave
# the save working: the snapshot lands in the state folder and equals the
# namespace's routes. It needs systemd as PID 1 and root; elsewhere (a
# container, CI's machine) it is skipped with the reason.
# usage: systemd_run.sh SYSTEMD_RUN ROUTE_SNAPSHOT UNITS_DIR
set -euo pipefail
systemd_run=$1 tool=$2 units=$3
if [ ! -d /run/systemd/system ]; then
  echo "skipped: systemd is not running as PID 1 here (PID 1 is $(ps -p 1 -o comm= 2>/dev/null || echo unknown)), so systemd-run cannot start a service"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: starting a system service through systemd-run needs root"
  exit 77
fi

state=rode-test-save-$$
# unshare execs sleep in its own process once the namespace is made: that
# process holds it.
unshare -n sleep 600 &
holder=$!
cleanup() { kill "$holder" 2>/dev/null || true; rm -rf "/var/lib/$state" "/var/lib/private/$state"; }
trap cleanup EXIT
ns=/proc/$holder/ns/net
for _ in $(seq 50); do
  [ "$(readlink "$ns")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.1
done
nsenter --net="$ns" ip link set lo up
nsenter --net="$ns" ip link add rode-sr0 type veth peer name rode-sr1
nsenter --net="$ns" ip link set rode-sr0 up
nsenter --net="$ns" ip address add 10.0.0.1/24 dev rode-sr0
nsenter --net="$ns" ip route add 198.51.100.0/24 via 10.0.0.2 onlink

properties=()
while IFS= read -r line; do
  case $line in
    '' | '#'* | '['* | Type=* | ExecStart=* | EnvironmentFile=* | StateDirectory=*) ;;
    *) properties+=(-p "$line") ;;
  esac
done < <(sed -n '/^\[Service\]/,/^\[/p' "$units/route-snapshot-save.service")
# The unit's own /tmp is private: the tool is found where it was built.
[ "$(basename "$tool")" = route_snapshot ] || { echo "FAIL: $tool is not named route_snapshot"; exit 1; }
"$systemd_run" --wait --pipe --quiet --collect --service-type=oneshot \
  -p "NetworkNamespacePath=$ns" -p "StateDirectory=$state" "${properties[@]}" \
  -E "PATH=$(dirname "$tool"):/usr/bin:/bin" -E ROUTE_SNAPSHOT_KEEP=2 \
  "$units/libexec/save-snapshot"
saved=$(ls "/var/lib/$state"/auto-*.snap)
[ "$(wc -l <<<"$saved")" -eq 1 ] || { echo "FAIL: saves: $saved"; exit 1; }
nsenter --net="$ns" "$tool" diff "$saved" || { echo "FAIL: the save differs from the namespace's routes"; exit 1; }
echo "ok   route-snapshot-save's program under systemd-run with the unit's hardening saved $saved"
