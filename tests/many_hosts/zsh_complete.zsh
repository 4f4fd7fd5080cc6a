# SPDX-License-Identifier: MIT
# zsh's completion of route_snapshot run on one line, with the builtins of
# zsh's completion system that it uses stood in for: compadd, _describe,
# _files and _message offer what matches the word being completed, one a
# line, as zsh would list it.
# usage: zsh -f zsh_complete.zsh COMPLETION ROUTE_SNAPSHOT LINE
completion=$1 tool=$2 line=$3
words=(${(z)line})
[[ $line == *' ' ]] && words+=('')
words[1]=$tool
CURRENT=${#words}
PREFIX=${words[CURRENT]}

offer() {
  local word
  for word in "$@"; do
    [[ $word == ${(b)PREFIX}* ]] && print -r -- $word
  done
}
compadd() {
  [[ $1 == -- ]] && shift
  offer "$@"
}
_describe() { # -t TAG DESCRIPTION ARRAY: ARRAY holds NAME:DESCRIPTION
  local -a items
  items=("${(@P)4}")
  offer "${(@)items%%:*}"
}
_files() {
  offer ${(b)PREFIX}*(N)
}
_message() {}

source $completion
