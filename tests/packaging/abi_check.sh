#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the built library with the recorded ABI baseline.
#
# Added functions and objects are fine (they go in a new version node of the
# .map file); everything else abidiff still reports after --no-added-syms is
# a change to something a host already uses: a removed or renamed symbol, a
# changed SONAME (ABIDIFF_ABI_INCOMPATIBLE_CHANGE, bit 8), or a changed
# signature, object type or route_entry layout (abidiff reports those as
# ABIDIFF_ABI_CHANGE, bit 4, not as incompatible). So any non-zero status
# fails: bits 1 and 2 are abidiff's own errors.
#
# After an intended, compatible change, record the baseline again from a plain
# RelWithDebInfo build (no sanitizers):
#   cmake -S . -B build-abi -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRODE_ENABLE_SANITIZERS=OFF
#   cmake --build build-abi --target rode_routing_table_utils
#   abidw --headers-dir Crm --no-corpus-path --no-comp-dir-path --short-locs \
#     --out-file abi/librode_routing_table_utils.abi build-abi/librode_routing_table_utils.so.1.0.0
#
# usage: abi_check.sh ABIDIFF BASELINE LIBRARY_FILE HEADERS_DIR
set -uo pipefail
abidiff=$1 baseline=$2 library=$3 headers=$4

"$abidiff" --no-added-syms --headers-dir2 "$headers" "$baseline" "$library"
status=$?
if [ "$status" -ne 0 ]; then
  what=()
  (( status & 1 )) && what+=("abidiff failed")
  (( status & 2 )) && what+=("usage error")
  (( status & 4 )) && what+=("an interface hosts use has changed")
  (( status & 8 )) && what+=("incompatible change")
  echo "abidiff exit status $status: ${what[*]}" >&2
fi
exit "$status"
