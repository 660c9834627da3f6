#!/usr/bin/env bash
# Loads the completion of each tool the way bash-completion does (by the
# command's name, from a completions folder) and asks it for candidates.
#   completion_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "FAIL: bash-completion is not installed ($loader)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zrv-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/completions" "$work/images.d"
for command in update flowpack vchip pkgburner burn-all; do
  cp "$source_dir/packaging/completion/zorvane-usb-tools.bash" "$work/completions/$command"
done
# Two ports: a board in boot mode and another device.
for entry in 1-1:5a3c:c003 2-1.3:5a3c:c003 1-2:1d6b:0002; do
  IFS=: read -r port vendor product <<<"$entry"
  mkdir -p "$work/sysfs/bus/usb/devices/$port"
  echo "$vendor" >"$work/sysfs/bus/usb/devices/$port/idVendor"
  echo "$product" >"$work/sysfs/bus/usb/devices/$port/idProduct"
done
export BASH_COMPLETION_USER_DIR=$work UPDATE_SYSFS_ROOT=$work/sysfs
cd "$work"
# shellcheck disable=SC1090
source "$loader"

# The candidates for the last word of a command line, one per line, sorted.
candidates() {
  local command=$1
  complete -r "$command" 2>/dev/null || true
  __load_completion "$command" || { echo "no completion loaded for $command"; return; }
  local registration function
  registration=$(complete -p "$command")
  function=${registration#*-F }
  function=${function%% *}
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

failures=0
expect() {
  local want=$1
  shift
  local got
  got=$(candidates "$@" | paste -sd ' ')
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$*': want '$want', got '$got'" >&2
    failures=$((failures + 1))
  fi
}

expect "identify" update ide
expect "msdev rozodo" update scan ""
expect "burn" flowpack bu
expect "--flow" flowpack burn --fl
expect "images.d" flowpack burn --key k --flow ima
expect "start status" vchip sta
expect "--device" pkgburner --dev
expect "dev1 dev10 dev11 dev12 dev13 dev14 dev15 dev16" pkgburner --images /i --device dev1
expect "images.d" pkgburner --images ima
expect "--device --help --images --version" pkgburner --
expect "--device --images" pkgburner --images /i --
expect "list" burn-all l
expect "--list --logs" burn-all --l
expect "1-1 2-1.3" burn-all --port ""
expect "--images" burn-all --boards 4 -- --im
expect "" burn-all --wait ""
expect "csv json table" burn-all records --format ""
expect "dashboard" burn-all da
expect "--http --http-clients" burn-all --port 1-1 --ht
expect "--http --http-clients" burn-all dashboard --ht
expect "--sign" flowpack keygen --si

[ "$failures" -eq 0 ] || exit 1
echo "completion: 18 command lines answered"
