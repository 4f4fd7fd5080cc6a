#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh staging prefix and checks the tree: the
# library under its SONAME with both links, the header, the pkg-config file,
# the CMake package and, when it is built, route_snapshot.
# usage: install_check.sh CMAKE BUILD_DIR STAGING LIBDIR INCLUDEDIR BINDIR WITH_TOOL(0|1)
set -euo pipefail
cmake=$1 build=$2 staging=$3 libdir=$4 includedir=$5 bindir=$6 with_tool=$7

rm -rf "$staging"
"$cmake" --install "$build" --prefix "$staging" >/dev/null

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_file() { [ -f "$staging/$1" ] && [ ! -L "$staging/$1" ] || fail "$1 is not a regular file"; }
expect_link() { [ "$(readlink "$staging/$1" 2>/dev/null)" = "$2" ] || fail "$1 is not a link to $2"; }

lib=$libdir/librode_routing_table_utils
expect_file "$lib.so.1.0.0"
expect_link "$lib.so.1" librode_routing_table_utils.so.1.0.0
expect_link "$lib.so" librode_routing_table_utils.so.1
soname=$(objdump -p "$staging/$lib.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = librode_routing_table_utils.so.1 ] || fail "the SONAME is '$soname'"
expect_file "$includedir/rode_routing_table_utils.h"
expect_file "$libdir/pkgconfig/rode_routing_table_utils.pc"
for f in Config ConfigVersion Targets; do
  expect_file "$libdir/cmake/rode_routing_table_utils/rode_routing_table_utils$f.cmake"
done
if [ "$with_tool" = 1 ]; then
  [ -x "$staging/$bindir/route_snapshot" ] || fail "$bindir/route_snapshot is not installed"
fi
# Nothing may point back into the build folder: no RPATH, no path in the
# package files.
for f in "$staging/$lib.so.1.0.0" "$staging/$bindir/route_snapshot"; do
  [ -f "$f" ] || continue
  if objdump -p "$f" | grep -E '^ *(RPATH|RUNPATH) ' | grep -qF "$build"; then
    fail "$f has an RPATH into the build folder"
  fi
done
if grep -rlF "$build" "$staging/$libdir/pkgconfig" "$staging/$libdir/cmake"; then
  fail "package files name the build folder"
fi
[ "$failures" -eq 0 ]
