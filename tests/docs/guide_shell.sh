#!/usr/bin/env bash
# The shell the examples of a guide run in (see run_guide.sh): the helpers
# that the script made from the guide calls at its fences, then the script.
#   guide_shell.sh SCRIPT   (with __doc_guide, __doc_name and __doc_work set)
set -eEo pipefail
__doc_out=$__doc_work/.block.out
trap 'echo "FAIL: $__doc_name:$LINENO: \"$BASH_COMMAND\" exited with status $?" >&2' ERR
# A guide that fails while something it started runs in the background (a
# station, a dashboard) leaves nothing running.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

__doc_begin() { __doc_block=$1; }

# What the block printed goes to the log too.
__doc_end() { cat "$__doc_out"; }

# __doc_expect FIRST LAST INDENT: the guide's lines FIRST to LAST (without
# INDENT leading spaces) against what the last test block printed, trailing
# blanks aside.
__doc_expect() {
  local first=$1 last=$2 indent=$3 line margin
  margin=$(printf '%*s' "$indent" '')
  __doc_want=() __doc_pattern=() __doc_got=()
  while IFS= read -r line; do
    [ "${line:0:indent}" = "$margin" ] && line=${line:indent}
    line=${line%"${line##*[![:space:]]}"}
    __doc_want+=("$line")
    # A glob pattern of the line: its own *, ? and [ match themselves, "..." anything.
    line=${line//\\/\\\\}
    line=${line//\*/\\*}
    line=${line//\?/\\?}
    line=${line//\[/\\[}
    __doc_pattern+=("${line//.../*}")
  done < <(sed -n "${first},${last}p" "$__doc_guide")
  while IFS= read -r line || [ -n "$line" ]; do
    __doc_got+=("${line%"${line##*[![:space:]]}"}")
  done <"$__doc_out"
  if ! __doc_match 0 0; then
    echo "FAIL: $__doc_name:$first: the block at line $__doc_block printed other lines than the output block" >&2
    diff <(printf '%s\n' "${__doc_want[@]}") <(printf '%s\n' "${__doc_got[@]}") >&2 || true
    exit 1
  fi
}

# __doc_match WANT_INDEX GOT_INDEX: the rest of the output matches the rest of
# the expected lines; a line "..." takes any number of lines.
__doc_match() {
  local i=$1 j=$2 k
  while [ "$i" -lt "${#__doc_want[@]}" ]; do
    if [ "${__doc_want[i]}" = ... ]; then
      for ((k = j; k <= ${#__doc_got[@]}; k++)); do
        __doc_match $((i + 1)) "$k" && return 0
      done
      return 1
    fi
    [ "$j" -lt "${#__doc_got[@]}" ] || return 1
    # shellcheck disable=SC2053
    [[ ${__doc_got[j]} == ${__doc_pattern[i]} ]] || return 1
    i=$((i + 1)) j=$((j + 1))
  done
  [ "$j" -eq "${#__doc_got[@]}" ]
}

# shellcheck disable=SC1090
source "$1"
