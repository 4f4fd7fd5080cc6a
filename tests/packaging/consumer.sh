#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the C example against the staging tree, found either through
# pkg-config or through find_package, runs it and compares what it lists with
# `ip`. Meant to run inside in_netns.sh --with-routes.
# FLAGS (optional) go to every compile and link: the sanitizer flags of a
# sanitizer build, whose library only loads into a program built with them.
# usage: consumer.sh pkg-config|find-package STAGING LIBDIR SOURCE_DIR SCRATCH CC CMAKE PYTHON [FLAGS]
set -euo pipefail
mode=$1 staging=$2 libdir=$3 source=$4 scratch=$5 cc=$6 cmake=$7 python=$8 flags=${9:-}

rm -rf "$scratch"
mkdir -p "$scratch"
case $mode in
  pkg-config)
    # Only the staging tree is searched, so a copy installed on the machine
    # cannot stand in for it.
    export PKG_CONFIG_LIBDIR=$staging/$libdir/pkgconfig PKG_CONFIG_PATH=
    found=$(pkg-config --variable=pcfiledir rode_routing_table_utils)
    [ "$found" = "$staging/$libdir/pkgconfig" ] || { echo "pkg-config found '$found'" >&2; exit 1; }
    cp "$source/examples/c/route_dump.c" "$source/examples/c/Makefile" "$scratch/"
    make -s -C "$scratch" CC="$cc${flags:+ $flags}" route_dump
    program=$scratch/route_dump
    export LD_LIBRARY_PATH=$staging/$libdir
    ;;
  find-package)
    "$cmake" -S "$source/examples/cmake-consumer" -B "$scratch/build" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$staging" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    found=$(sed -n 's/^rode_routing_table_utils_DIR:PATH=//p' "$scratch/build/CMakeCache.txt")
    [ "$found" = "$staging/$libdir/cmake/rode_routing_table_utils" ] || {
      echo "find_package found '$found'" >&2; exit 1; }
    "$cmake" --build "$scratch/build" >/dev/null
    # The imported target carries the library's path: the build's RPATH
    # finds it without LD_LIBRARY_PATH.
    program=$scratch/build/route_dump
    unset LD_LIBRARY_PATH
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

loaded=$(ldd "$program" | awk '$1 == "librode_routing_table_utils.so.1" { print $3 }')
[ "$loaded" = "$staging/$libdir/librode_routing_table_utils.so.1" ] || {
  echo "$program loads the library from '$loaded'" >&2; exit 1; }
"$program" > "$scratch/routes.txt" 2> "$scratch/log.txt" || { cat "$scratch/log.txt" >&2; exit 1; }
"$python" "$(dirname "$0")/check_routes.py" fields "$scratch/routes.txt"
