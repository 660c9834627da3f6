#!/usr/bin/env bash
# Installs the build into a staging prefix, compares the installed files with
# the expected list, and runs the tools from there: versions, the virtual chip
# with the sample profile and the installed bridge, a flow packed with the
# installed flowpack and run through the pkgburner link on the PATH, the man
# pages and the bash completion.
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/zrv-install.XXXXXX")
export VCHIP_DIR=$work/vchip
cleanup() {
  "$work/usr/bin/vchip" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/usr" >"$work/install.log"

# Every installed file (folders only when empty), against the list.
(cd "$work" && find ./usr \( -type f -o -type l -o -type d -empty \) -printf '%p%y\n' |
  sed -e 's/[fl]$//' -e 's|d$|/|' | sort) >"$work/installed.txt"
if ! diff -u "$source/tests/install/expected_files.txt" "$work/installed.txt"; then
  fail "installed files differ from tests/install/expected_files.txt"
fi
[ "$(readlink "$work/usr/bin/pkgburner")" = ../libexec/pkgburner/pkgburner ] || fail "bin/pkgburner is not the link"
grep -q 'TAG+="uaccess"' "$work/usr/lib/udev/rules.d/60-zorvane-usb-boot.rules" || fail "udev rule lacks uaccess"

PATH=$work/usr/bin:$PATH
for tool in update flowpack vchip pkgburner burn-all; do
  [ "$("$tool" --version)" = "$tool $version" ] || fail "$tool --version"
done

# The demo from the installed files.
vchip start --profile "$work/usr/share/zorvane-usb-tools/chip.json"
scan=$(vchip run -- update scan)
[ "$scan" = $'\t-------ROzodo devices list -------\nQuellbox[00].Bus 001 Device 005: ID 5a3c:c003' ] ||
  fail "update scan printed: $scan"
vchip run -- update identify 8 | grep -q '^This firmware version is 3-2-0-0-1-0-3-5$' || fail "update identify"

config=$work/usr/libexec/pkgburner/pkgburner_config
flowpack keygen "$config/flowpack.key" >/dev/null
flowpack pack --key "$config/flowpack.key" -o "$config/flowpack.zrv" \
  "$work/usr/share/zorvane-usb-tools/flows/hello" >/dev/null
status=0
(cd "$work" && pkgburner Zorvane >"$work/flow.out" 2>"$work/flow.err") || status=$?
[ "$status" = 0 ] || fail "pkgburner exited $status: $(cat "$work/flow.err")"

# burn-all finds the pkgburner beside it; with no board on any port it waits
# for none and fails, saying so.
status=0
(cd "$work" && UPDATE_SYSFS_ROOT=$work/no-sysfs burn-all --wait 0 >"$work/burn-all.out" 2>&1) || status=$?
[ "$status" = 1 ] && grep -q '^failed: no board appeared within 0 s$' "$work/burn-all.out" ||
  fail "burn-all exited $status: $(cat "$work/burn-all.out")"

# Man pages render without warnings and name the version.
if command -v groff >/dev/null; then
  for page in update pkgburner flowpack vchip burn-all; do
    warnings=$(zcat "$work/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
    zgrep -q "Zorvane USB tools $version" "$work/usr/share/man/man1/$page.1.gz" || fail "$page.1 version"
  done
fi

# Completion: sub-commands, and device words from `update scan` in the chip's
# environment.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$FUNCTION"
           printf "%s\n" "${COMPREPLY[@]}"' _ "$work/usr/share/bash-completion/completions/update" "$@"
}
[ "$(FUNCTION=_zrv_update complete_words update ide)" = identify ] || fail "completion of update ide"
[ "$(FUNCTION=_zrv_flowpack complete_words flowpack pack --no)" = --no-entry ] || fail "completion of flowpack"
[ "$(FUNCTION=_zrv_vchip complete_words vchip sta)" = "$(printf 'start\nstatus')" ] || fail "completion of vchip"
devices=$(cd "$work" && vchip run -- env FUNCTION=_zrv_update bash -c "$(declare -f complete_words); work=$work; complete_words update identify de")
[ "$devices" = dev0 ] || fail "device words: $devices"
paths=$(cd "$work" && vchip run -- env FUNCTION=_zrv_update bash -c "$(declare -f complete_words); work=$work; complete_words update identify path-")
[ "$paths" = 'path-Bus\ 001\ Device\ 005:\ ID\ 5a3c:c003' ] || fail "path words: $paths"
vchip stop
echo "installed and ran $(wc -l <"$work/installed.txt") files"
