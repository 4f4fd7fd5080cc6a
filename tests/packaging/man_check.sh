#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages: mandoc -T lint and man --warnings find nothing to report;
# each names the project's version; the C example of rode_routing_table_utils(3)
# compiles and links without a warning; and route_snapshot(1) names every
# command and option that route_snapshot --help lists.
# Exit status 77 (skipped) without mandoc, 1 under CI=true.
# usage: man_check.sh MAN_DIR VERSION CC INCLUDE_DIR LIBRARY_FILE SCRATCH [ROUTE_SNAPSHOT]
set -euo pipefail
man=$1 version=$2 cc=$3 include=$4 library=$5 scratch=$6 route_snapshot=${7:-}

if ! command -v mandoc >/dev/null; then
  echo "mandoc is not installed (package mandoc)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pages=("$man/route_snapshot.1" "$man/route_snapshot.5" "$man/rode_routing_table_utils.3")

for page in "${pages[@]}"; do
  mandoc -T lint -W warning "$page" >&2 || fail "mandoc -T lint: $page"
  grep -q "^\.TH .* \"rode_routing_table_utils $version\" " "$page" || fail "$page: .TH does not name version $version"
  # man (groff) writes its warnings to standard error.
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings: $page: $warnings"
  fi
done

# The page's C block, roff escapes undone.
awk '/^\.SH / { in_examples = ($2 == "EXAMPLES") }
     in_examples && /^\.EX$/ && !done { inside = 1; next }
     inside && /^\.EE$/ { inside = 0; done = 1; next }
     inside { print }' "$man/rode_routing_table_utils.3" |
  sed -e 's/\\e/\\/g' -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" > "$scratch/example.c"
grep -q '^int main' "$scratch/example.c" || fail "no C example under EXAMPLES in rode_routing_table_utils(3)"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$include" -o "$scratch/example" "$scratch/example.c" "$library" ||
  fail "the C example of rode_routing_table_utils(3) does not compile"

# Every word of the usage lines and every option of the help text.
if [ -n "$route_snapshot" ]; then
  text=$(mandoc -T utf8 -O width=200 "$man/route_snapshot.1" | sed 's/.\x08//g')
  words=$("$route_snapshot" --help | sed -n 's/^ *\(Usage:\)\{0,1\} *route_snapshot //p' |
          sed -E 's/-{1,2}[a-z0-9][a-z0-9-]*//g' | grep -oE '[a-z][a-z-]+' | sort -u)
  options=$("$route_snapshot" --help | grep -oE '(^|[][ ,|])--?[a-z0-9][a-z0-9-]*' | grep -oE -- '--?[a-z0-9][a-z0-9-]*' | sort -u)
  for word in $words $options; do
    grep -qE -- "(^|[^[:alnum:]-])$word([^[:alnum:]-]|$)" <<< "$text" || fail "route_snapshot(1) does not mention $word"
  done
fi
[ "$failures" -eq 0 ]
