#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh staging prefix and checks the tree: the
# library under its SONAME with both links, the header, the pkg-config file,
# the CMake package, the manual pages and, when it is built, route_snapshot
# with the expected RPATH. Then installs again under a fresh /tmp prefix,
# moves that tree, and runs route_snapshot --help from it with an empty
# environment.
# usage: install_check.sh CMAKE BUILD_DIR STAGING LIBDIR INCLUDEDIR BINDIR MANDIR WITH_TOOL(0|1) [RPATH]
set -euo pipefail
cmake=$1 build=$2 staging=$3 libdir=$4 includedir=$5 bindir=$6 mandir=$7 with_tool=$8 rpath=${9:-}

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
expect_file "$mandir/man3/rode_routing_table_utils.3"
if [ "$with_tool" = 1 ]; then
  [ -x "$staging/$bindir/route_snapshot" ] || fail "$bindir/route_snapshot is not installed"
  expect_file "$mandir/man1/route_snapshot.1"
  expect_file "$mandir/man5/route_snapshot.5"
  runpath=$(objdump -p "$staging/$bindir/route_snapshot" | awk '$1 == "RUNPATH" || $1 == "RPATH" { print $2 }')
  [ "$runpath" = "$rpath" ] || fail "route_snapshot's RPATH is '$runpath', not '$rpath'"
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

# Anywhere outside the system's library folders, and moved after the install.
if [ "$with_tool" = 1 ] && [ -n "$rpath" ]; then
  prefix=$(mktemp -d /tmp/rode-prefix.XXXXXX)
  trap 'rm -rf "$prefix" "$prefix.moved"' EXIT
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  mv "$prefix" "$prefix.moved"
  env -i "$prefix.moved/$bindir/route_snapshot" --help > "$staging.help.txt" ||
    fail "route_snapshot --help from a moved /tmp prefix fails"
  grep -q '^Usage: route_snapshot' "$staging.help.txt" || fail "--help printed '$(cat "$staging.help.txt")'"
fi
[ "$failures" -eq 0 ]
