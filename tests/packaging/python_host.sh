#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Python ctypes host against the built library, once by file name and
# once by SONAME through LD_LIBRARY_PATH, and compares what it prints with
# `route_snapshot show` (when built) and with `ip`. Meant to run inside
# in_netns.sh --with-routes.
# usage: python_host.sh PYTHON HOST_SCRIPT LIBRARY_FILE SCRATCH [ROUTE_SNAPSHOT]
set -euo pipefail
python=$1 host=$2 library=$3 scratch=$4 route_snapshot=${5:-}

rm -rf "$scratch"
mkdir -p "$scratch"
"$python" "$host" --library "$library" > "$scratch/by_path.txt"
LD_LIBRARY_PATH=$(dirname "$library") "$python" "$host" > "$scratch/by_name.txt"
diff -u "$scratch/by_path.txt" "$scratch/by_name.txt"
if [ -n "$route_snapshot" ]; then
  # The host prints show's first four columns of the unicast routes, the
  # library's records: cut each row where TABLE starts, leave out the
  # nexthop lines of multipath routes and the rows whose DETAILS begin with
  # another type. show's columns have fixed widths, the host's fit their
  # widest cell: both are compared with each run of spaces made one.
  "$route_snapshot" show -4 | awk 'NR == 1 { cut = index($0, "TABLE") - 1; details = index($0, "DETAILS") }
    /^  nexthop / { next }
    { split(substr($0, details), word, " ") }
    word[1] ~ /^(local|broadcast|anycast|multicast|blackhole|unreachable|prohibit|throw|nat)$/ { next }
    { line = substr($0, 1, cut); gsub(/ +/, " ", line); sub(/ $/, "", line); print line }' \
    > "$scratch/route_snapshot.txt"
  sed 's/  */ /g; s/ $//' "$scratch/by_path.txt" > "$scratch/by_path.squeezed.txt"
  diff -u --label "route_snapshot show" --label "$host" "$scratch/route_snapshot.txt" "$scratch/by_path.squeezed.txt"
fi
"$python" "$(dirname "$0")/check_routes.py" show "$scratch/by_path.txt"
