#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C host example of the README's API section is examples/c/route_dump.c,
# letter for letter (less the file's licence line), and compiles and links as
# C11 against the built library without a warning.
# usage: readme_example.sh README SOURCE_FILE CC INCLUDE_DIR LIBRARY_FILE SCRATCH
set -euo pipefail
readme=$1 source=$2 cc=$3 include=$4 library=$5 scratch=$6

rm -rf "$scratch"
mkdir -p "$scratch"
# The first ```c block after the "## API" heading, before the next "## ".
awk '/^## / { in_api = ($0 == "## API") }
     in_api && /^```c$/ && !done { inside = 1; next }
     inside && /^```$/ { inside = 0; done = 1; next }
     inside { print }' "$readme" > "$scratch/example.c"
[ -s "$scratch/example.c" ] || { echo "no \`\`\`c block under \"## API\" in $readme" >&2; exit 1; }
sed '1{/SPDX-License-Identifier/d}' "$source" > "$scratch/source.c"
diff -u --label "$source" --label "README ## API" "$scratch/source.c" "$scratch/example.c"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$include" -o "$scratch/example" \
  "$scratch/example.c" "$library"
