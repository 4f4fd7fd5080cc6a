#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the three Debian packages that deb_build.sh made: their metadata,
# that each holds what it must and nothing of the others', the library's
# symbols file, no RPATH, and the timestamps of SOURCE_DATE_EPOCH. Then
# unpacks all three into one root, builds the C host against it through
# pkg-config, and runs the packaged route_snapshot --help with an empty
# environment (the loader is given the root's library folder, since the
# packaged program has no RPATH). Lintian runs as a test of its own.
# usage: deb_check.sh DEBS VERSION SOURCE_DIR CC SCRATCH
set -euo pipefail
debs=$1 version=$2 source=$3 cc=$4 scratch=$5
export SOURCE_DATE_EPOCH=1767225600 TZ=UTC # as deb_build.sh sets it; dpkg-deb -c lists local times

rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib_pkg=librode-routing-table-utils1 dev_pkg=librode-routing-table-utils-dev tool_pkg=rode-routing-table-utils
libdir=./usr/lib/$multiarch
lib=$libdir/librode_routing_table_utils
declare -A holds=(
  [$lib_pkg]="$lib.so.1.0.0
$lib.so.1 -> librode_routing_table_utils.so.1.0.0
./usr/share/doc/$lib_pkg/copyright
./usr/share/doc/$lib_pkg/changelog.gz"
  [$dev_pkg]="./usr/include/rode_routing_table_utils.h
$lib.so -> librode_routing_table_utils.so.1
$libdir/pkgconfig/rode_routing_table_utils.pc
$libdir/cmake/rode_routing_table_utils/rode_routing_table_utilsConfig.cmake
$libdir/cmake/rode_routing_table_utils/rode_routing_table_utilsConfigVersion.cmake
$libdir/cmake/rode_routing_table_utils/rode_routing_table_utilsTargets.cmake
./usr/share/man/man3/rode_routing_table_utils.3.gz
./usr/share/doc/$dev_pkg/copyright"
  [$tool_pkg]="./usr/bin/route_snapshot
./usr/share/man/man1/route_snapshot.1.gz
./usr/share/man/man5/route_snapshot.5.gz
./lib/systemd/system/route-snapshot-save.service
./lib/systemd/system/route-snapshot-save.timer
./lib/systemd/system/route-snapshot-metrics.service
./lib/systemd/system/route-snapshot-metrics.timer
./lib/systemd/system/route-snapshot-watch.service
./usr/libexec/route_snapshot/save-snapshot
./usr/libexec/route_snapshot/write-metrics
./usr/libexec/route_snapshot/watch
./etc/default/route_snapshot
./usr/share/doc/$tool_pkg/copyright
./usr/share/doc/$tool_pkg/README.md.gz
./usr/share/doc/$tool_pkg/guide.md.gz
./usr/share/route_snapshot/prometheus/route_snapshot.rules.yml
./usr/share/bash-completion/completions/route_snapshot
./usr/share/zsh/vendor-completions/_route_snapshot
./usr/share/fish/vendor_completions.d/route_snapshot.fish
./usr/share/ansible/collections/ansible_collections/rode/routing/galaxy.yml
./usr/share/ansible/collections/ansible_collections/rode/routing/plugins/modules/route_snapshot.py
./usr/share/ansible/collections/ansible_collections/rode/routing/plugins/modules/route_snapshot_info.py"
)

for pkg in "$lib_pkg" "$dev_pkg" "$tool_pkg"; do
  deb=$debs/${pkg}_${version}_${arch}.deb
  [ -f "$deb" ] || { fail "no $deb"; continue; }
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Version)" = "$version" ] || fail "$pkg: Version is '$(field Version)', the project's is $version"
  [ "$(field Architecture)" = "$arch" ] || fail "$pkg: Architecture is '$(field Architecture)'"
  # Path, and the link target for links.
  dpkg-deb -c "$deb" | awk '{ p = $6; if ($7 == "->") p = p " -> " $8; print p }' > "$scratch/$pkg.files"
  while IFS= read -r path; do
    grep -qxF "$path" "$scratch/$pkg.files" || fail "$pkg lacks $path"
  done <<< "${holds[$pkg]}"
  # Nothing that belongs to another package.
  for other in "${!holds[@]}"; do
    [ "$other" = "$pkg" ] && continue
    while IFS= read -r path; do
      case $path in ./usr/share/doc/*) continue ;; esac
      grep -qxF "$path" "$scratch/$pkg.files" && fail "$pkg holds $other's $path"
    done <<< "${holds[$other]}"
  done
  # Every member's time.
  stamp=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M')
  dpkg-deb -c "$deb" | awk -v stamp="$stamp" '$4 " " $5 != stamp { print "'"$pkg"': " $6 " is dated " $4 " " $5 }' |
    grep . >&2 && fail "$pkg: not every member is dated SOURCE_DATE_EPOCH ($stamp)"
  dpkg-deb -x "$deb" "$scratch/root"
done

# dpkg knows each exported name's version (the build compares the list with
# the library's, dh_makeshlibs -c4); lintian checks the ldconfig trigger.
dpkg-deb -e "$debs/${lib_pkg}_${version}_${arch}.deb" "$scratch/control"
grep -qx "librode_routing_table_utils.so.1 $lib_pkg #MINVER#" "$scratch/control/symbols" ||
  fail "the library package has no symbols file for librode_routing_table_utils.so.1"
# route_snapshot is built on the project's netlink layer, not on the library:
# its package needs libc alone.
depends=$(dpkg-deb -f "$debs/${tool_pkg}_${version}_${arch}.deb" Depends)
echo "$depends" | grep -q "$lib_pkg" && fail "route_snapshot's Depends names the library it does not use: '$depends'"
echo "$depends" | grep -q "libc6" || fail "route_snapshot's Depends lacks libc6: '$depends'"

for f in "$scratch/root/$lib.so.1.0.0" "$scratch/root/usr/bin/route_snapshot"; do
  objdump -p "$f" | grep -E '^ *(RPATH|RUNPATH) ' && fail "$f has an RPATH"
done

# The packaged .pc file names the plain /usr folders, which pkg-config leaves
# out as the system's own: no path through pkgconfig/../../.. is printed.
export PKG_CONFIG_LIBDIR=$scratch/root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_PATH=
flags=$(pkg-config --cflags --libs rode_routing_table_utils | sed "s/ *$//")
[ "$flags" = "-lrode_routing_table_utils" ] || fail "pkg-config of the -dev package prints '$flags'"
# A host built against the unpacked root alone, which pkg-config takes as the
# system root.
export PKG_CONFIG_SYSROOT_DIR=$scratch/root
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$scratch/route_dump" "$source/examples/c/route_dump.c" \
  $(pkg-config --cflags --libs rode_routing_table_utils) || fail "the C host does not build against the packages"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

tool=$scratch/root/usr/bin/route_snapshot
loader=$(readelf -l "$tool" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
found=$(env -i "$loader" --library-path "$scratch/root/usr/lib/$multiarch" --list "$tool" |
        awk '$1 == "librode_routing_table_utils.so.1" { print $3 }')
[ -z "$found" ] || fail "the packaged route_snapshot loads the library it does not use, from '$found'"
env -i "$loader" --library-path "$scratch/root/usr/lib/$multiarch" "$tool" --help > "$scratch/help.txt" ||
  fail "the packaged route_snapshot --help fails"
grep -q '^Usage: route_snapshot' "$scratch/help.txt" || fail "the packaged --help printed '$(cat "$scratch/help.txt")'"
[ "$failures" -eq 0 ]
