#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A shell's completion of route_snapshot (contrib/completion/SHELL/) run as
# the shell runs it: bash's function called with COMP_WORDS and COMP_CWORD
# set, fish's `complete -C`, zsh's function with the builtins of its
# completion system stood in for (zsh_complete.zsh); the candidates are
# compared: commands, each command's options as its --help lists them,
# table and protocol names, show's words, snapshot files. Beside the lines
# written out, cases are made from the tool's own --help (each command, each
# option, each option's value), so that a command or option added to the
# tool's table that a completion does not follow fails here.
# usage: completion.sh bash|zsh|fish COMPLETION ROUTE_SNAPSHOT SCRATCH
set -uo pipefail
shell=$1 completion=$2 tool=$3 scratch=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch" && mkdir -p "$scratch" && touch "$scratch/base.snap" "$scratch/other.snap"
cd "$scratch" || exit 1
status=0

case $shell in
  bash)
    # shellcheck disable=SC1090
    source "$completion"
    ;;
  zsh | fish) command -v "$shell" >/dev/null || { echo "$shell is missing: scripts/install-deps --dev installs it"; exit 1; } ;;
  *) echo "usage: completion.sh bash|zsh|fish COMPLETION ROUTE_SNAPSHOT SCRATCH" >&2; exit 2 ;;
esac

complete_line() { # LINE (the words, the last one being completed): the candidates, one a line
  local line=$1
  case $shell in
    bash)
      read -r -a COMP_WORDS <<<"$line"
      [[ $line == *" " ]] && COMP_WORDS+=("")
      COMP_WORDS[0]=$tool
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=()
      _route_snapshot
      printf '%s\n' "${COMPREPLY[@]}"
      ;;
    zsh) zsh -f "$here/zsh_complete.zsh" "$completion" "$tool" "$line" ;;
    fish)
      # shellcheck disable=SC2016 # fish expands them
      PATH="$(dirname "$tool"):$PATH" LINE="$line" COMPLETION="$completion" \
        fish --no-config -c 'source $COMPLETION; complete -C "$LINE"' | cut -f1
      ;;
  esac
}

expect() { # LINE EXPECTED...
  local line=$1
  shift
  local got want
  got=$(complete_line "$line" | sed '/^$/d' | sort -u | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u | tr '\n' ' ')
  if [ "$got" = "$want" ]; then
    echo "ok   '$line' -> $got"
  else
    echo "FAIL '$line' -> '$got', not '$want'"
    status=1
  fi
}

expect "route_snapshot ap" apply
expect "route_snapshot r" restore rollback
expect "route_snapshot -v con" confirm
expect "route_snapshot --v" --verbose --version
expect "route_snapshot apply --con" --confirm
expect "route_snapshot apply --b" --background
expect "route_snapshot metrics --" --verbose --ipv4 --ipv6 --table --proto --against --output --help
expect "route_snapshot rollback --d" --discard
expect "route_snapshot show r" routes rules
expect "route_snapshot apply --table ma" main
expect "route_snapshot apply --table 100 --dry-run $scratch/b" "$scratch/base.snap"
expect "route_snapshot diff $scratch/o" "$scratch/other.snap"
expect "route_snapshot save " base.snap other.snap
expect "route_snapshot show --ta" --table
expect "route_snapshot save --table ma" main
expect "route_snapshot restore --table 100 --pro" --proto
expect "route_snapshot diff --table 100 $scratch/o" "$scratch/other.snap"
protocols=false
if [ -r /etc/iproute2/rt_protos ] || [ -r /usr/share/iproute2/rt_protos ]; then
  protocols=true
  expect "route_snapshot apply --proto sta" static
fi

# From the tool's table, through its --help: every command by the first two
# letters of its name; each command's options; the value of each option
# that takes one, and the command found after it.
mapfile -t commands < <("$tool" --help | sed -n '/^Commands:/,/^Options:/s/^  \([a-z][a-z]*\).*/\1/p')
[ ${#commands[@]} -ge 9 ] || { echo "FAIL: $tool --help lists ${#commands[@]} commands"; status=1; }
for command in "${commands[@]}"; do
  mapfile -t alike < <(printf '%s\n' "${commands[@]}" | grep "^${command:0:2}")
  expect "route_snapshot ${command:0:2}" "${alike[@]}"
  help=$("$tool" "$command" --help)
  mapfile -t options < <(sed -n 's/^  \(-[a-z0-9], \)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' <<<"$help")
  expect "route_snapshot $command --" "${options[@]}"
  while read -r option value; do
    case $value in
      T) expect "route_snapshot $command $option ma" main ;;
      P) $protocols && expect "route_snapshot $command $option sta" static ;;
      FILE | PATH) expect "route_snapshot $command $option $scratch/o" "$scratch/other.snap" ;;
      *) expect "route_snapshot $command $option " ;;
    esac
    expect "route_snapshot $option 1 $command --he" --help
  done < <(sed -n 's/^  \(-[a-z0-9], \)\{0,1\}\(--[a-z0-9-]*\) \([A-Z][A-Z/]*\) .*/\2 \3/p' <<<"$help")
done
exit "$status"
