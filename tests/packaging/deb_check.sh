#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from the build folder's CPack settings into a
# scratch folder and checks its metadata and file list with dpkg-deb, then
# that the unpacked tree describes itself to pkg-config.
# usage: deb_check.sh CPACK BUILD_DIR SCRATCH VERSION LIBDIR INCLUDEDIR BINDIR WITH_TOOL(0|1)
set -euo pipefail
cpack=$1 build=$2 scratch=$3 version=$4 libdir=$5 includedir=$6 bindir=$7 with_tool=$8

rm -rf "$scratch"
mkdir -p "$scratch"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" > "$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

arch=$(dpkg --print-architecture)
deb=$scratch/rode-routing-table-utils_${version}_${arch}.deb
[ -f "$deb" ] || { echo "no $deb; cpack made: $(ls "$scratch")" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = rode-routing-table-utils ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | wc -l)" -ge 2 ] || fail "the Description has no long text"
depends=$(field Depends)
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)(,|$)' || fail "Depends lacks a versioned libc6: '$depends'"
echo "$depends" | grep -q rode-routing-table-utils && fail "the package depends on itself: '$depends'"

# The file list: path, and the link target for links.
dpkg-deb -c "$deb" | awk '{ p = $6; if ($7 == "->") p = p " -> " $8; print p }' > "$scratch/files.txt"
lib=./usr/$libdir/librode_routing_table_utils
expected=(
  "$lib.so.1.0.0"
  "$lib.so.1 -> librode_routing_table_utils.so.1.0.0"
  "$lib.so -> librode_routing_table_utils.so.1"
  "./usr/$includedir/rode_routing_table_utils.h"
  "./usr/$libdir/pkgconfig/rode_routing_table_utils.pc"
  "./usr/$libdir/cmake/rode_routing_table_utils/rode_routing_table_utilsConfig.cmake"
  "./usr/$libdir/cmake/rode_routing_table_utils/rode_routing_table_utilsConfigVersion.cmake"
  "./usr/$libdir/cmake/rode_routing_table_utils/rode_routing_table_utilsTargets.cmake"
)
[ "$with_tool" = 1 ] && expected+=("./usr/$bindir/route_snapshot")
for path in "${expected[@]}"; do
  grep -qxF "$path" "$scratch/files.txt" || fail "the package lacks $path"
done

# The package declares its shared library, and runs ldconfig on install.
dpkg-deb -e "$deb" "$scratch/control"
grep -qxF "librode_routing_table_utils 1 rode-routing-table-utils (>= $version)" "$scratch/control/shlibs" ||
  fail "shlibs is '$(cat "$scratch/control/shlibs" 2>/dev/null)'"
grep -q ldconfig "$scratch/control/postinst" 2>/dev/null || fail "postinst does not run ldconfig"

dpkg-deb -x "$deb" "$scratch/root"
soname=$(objdump -p "$scratch/root/$lib.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = librode_routing_table_utils.so.1 ] || fail "the packaged library's SONAME is '$soname'"
cflags=$(PKG_CONFIG_LIBDIR=$scratch/root/usr/$libdir/pkgconfig PKG_CONFIG_PATH= \
         pkg-config --cflags rode_routing_table_utils)
cflags=$(echo $cflags)
[ "$(realpath -m "${cflags#-I}")" = "$(realpath "$scratch/root/usr/$includedir")" ] ||
  fail "the packaged .pc gives '$cflags'"
[ "$failures" -eq 0 ]
