#!/usr/bin/env bash
# Runs the shell examples of one Markdown guide, so that the guide cannot drift
# away from the tools it describes.
#
#   ```sh test       a block that is run
#   ```output        right after such a block: what it prints on standard
#                    output, line by line ("..." stands for any text within a
#                    line; a line of only "..." for any number of lines)
#   ```sh            shown only (a real board, root, minutes of run)
#
# The blocks of one guide run in order in one bash (set -e, pipefail), so a
# file or variable made in one block is there in the next. They run in a fresh
# folder that holds copies of the source tree's flows/ and vchip/profiles/,
# with the tools under test first on the PATH and a virtual-chip state folder
# of their own (VCHIP_DIR); the folder is removed and the chip stopped however
# the run ends. A failure names the guide and the line of the failing command.
#
#   run_guide.sh GUIDE NAME SOURCE_DIR [TOOL_DIR]...
set -euo pipefail
guide=$1 name=$2 source=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

[ -r "$guide" ] || {
  echo "FAIL: $name: cannot read $guide" >&2
  exit 1
}
guide=$(cd "$(dirname "$guide")" && pwd)/$(basename "$guide")

work=$(mktemp -d "${TMPDIR:-/tmp}/zrv-docs.XXXXXX")
cleanup() {
  VCHIP_DIR=$work/.vchip vchip stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for tool_dir in "$@"; do
  PATH=$tool_dir:$PATH
done
export PATH

# The script has one line per line of the guide, so bash's line numbers are
# the guide's: a test block's lines stand where they stand in the guide, every
# other line is empty, and a fence line carries the call that opens or checks
# a block.
script=$work/.guide.sh
if ! awk -v name="$name" '
  function fail(message) {
    printf "FAIL: %s:%d: %s\n", name, NR, message > "/dev/stderr"
    failed = 1
    exit 1
  }
  function strip(line) {
    return substr(line, 1, indent) ~ /^ *$/ ? substr(line, indent + 1) : line
  }
  state == "" && /^ *```+ *sh +test *$/ {
    match($0, /^ */); indent = RLENGTH
    state = "test"; last_test_end = 0
    print "__doc_begin " NR "; {"
    next
  }
  state == "" && /^ *```+ *output *$/ {
    if (!last_test_end) fail("an output block must follow a test block")
    match($0, /^ */); indent = RLENGTH
    state = "output"; output_start = NR + 1
    print ""
    next
  }
  state == "" && /^ *(```|~~~)/ {
    state = "shown"; last_test_end = 0
    print ""
    next
  }
  state == "test" && /^ *```+ *$/ {
    state = ""; last_test_end = NR
    print "} >\"$__doc_out\"; __doc_end"
    next
  }
  state == "test" { print strip($0); next }
  state == "output" && /^ *```+ *$/ {
    state = ""; last_test_end = 0
    print "__doc_expect " output_start " " NR - 1 " " indent
    next
  }
  state == "shown" && /^ *(```|~~~) *$/ { state = ""; print ""; next }
  {
    # Blank lines may stand between a test block and its output.
    if (state == "" && $0 !~ /^ *$/) last_test_end = 0
    print ""
  }
  END {
    if (failed) exit 1
    if (state != "") { printf "FAIL: %s: a %s block is not closed\n", name, state > "/dev/stderr"; exit 1 }
  }
' "$guide" >"$script"; then
  exit 1
fi

cp -r "$source/flows" "$work/flows"
mkdir -p "$work/vchip"
cp -r "$source/vchip/profiles" "$work/vchip/profiles"
export VCHIP_DIR=$work/.vchip
# The examples' own settings, not the caller's.
unset UPDATE_USB_PORT UPDATE_SYSFS_ROOT BURN_ALL_LOCK_DIR NO_COLOR LD_PRELOAD USB_DEVFS_PATH
export BURN_ALL_LOCK_DIR=$work/.locks

cd "$work"
status=0
__doc_guide=$guide __doc_name=$name __doc_work=$work bash "$here/guide_shell.sh" "$script" || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: $name (status $status)" >&2
  exit 1
fi
echo "$name: every example ran"
