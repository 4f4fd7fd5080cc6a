#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with dpkg-buildpackage -b -us -uc from a copy of
# the source tree (without .git and build folders), so the checkout is never
# touched, and keeps the three .deb files and the build log in OUT.
# SOURCE_DATE_EPOCH is fixed to a date that is not the changelog's, so that the
# packages show whether it is honoured.
# With --same-as DIR the build runs from a copy at another path and each .deb
# must be byte for byte the one in DIR.
# Exit status 77 (skipped) when the build dependencies are missing, 1 under
# CI=true.
# usage: deb_build.sh [--same-as DIR] SOURCE_DIR BUILD_DIR OUT
set -euo pipefail
same_as=
if [ "$1" = --same-as ]; then same_as=$2; shift 2; fi
source=$1 build=$2 out=$3
export SOURCE_DATE_EPOCH=1767225600 # 2026-01-01 00:00:00 UTC
# A make that runs ctest must not hand its job server down.
unset MAKEFLAGS MFLAGS MAKELEVEL
# Nothing to compare with: the first build was skipped.
[ -z "$same_as" ] || compgen -G "$same_as/*.deb" >/dev/null || exit 77

if ! why=$(cd "$source" && dpkg-checkbuilddeps 2>&1); then
  echo "$why" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

rm -rf "$out"
mkdir -p "$out/tree/rode-routing-table-utils"
copy=$out/tree/rode-routing-table-utils
excludes=(--exclude=./.git --exclude='./build*' --exclude='./obj-*')
case $(realpath "$build") in
  "$(realpath "$source")"/*) excludes+=("--exclude=./$(realpath --relative-to="$source" "$build")") ;;
esac
tar -C "$source" "${excludes[@]}" -cf - . | tar -C "$copy" -xf -
(cd "$copy" && dpkg-buildpackage -b -us -uc) > "$out/build.log" 2>&1 || {
  tail -50 "$out/build.log" >&2; exit 1; }
mv "$out"/tree/*.deb "$out"/
rm -rf "$out/tree"
ls "$out"/*.deb

if [ -n "$same_as" ]; then
  status=0
  for deb in "$same_as"/*.deb; do
    cmp "$deb" "$out/$(basename "$deb")" || status=1
  done
  [ "$(ls "$same_as"/*.deb | wc -l)" -eq "$(ls "$out"/*.deb | wc -l)" ] || { echo "not the same packages" >&2; status=1; }
  exit "$status"
fi
