#!/usr/bin/env bash
# The guide runner itself: small guides that must pass, and guides whose
# failure must name the guide and the line of the fault.
#   run_guide_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
runner=$(dirname "$0")/run_guide.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/zrv-docs-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME WANT_STATUS WANT_TEXT: runs the guide read from standard input;
# WANT_STATUS is 0 or "fail"; WANT_TEXT must appear in what the runner printed.
check() {
  local name=$1 want_status=$2 want_text=$3 status=0
  cat >"$work/$name.md"
  TMPDIR=$work/tmp bash "$runner" "$work/$name.md" "$name.md" "$source_dir" >"$work/$name.log" 2>&1 || status=$?
  if { [ "$want_status" = 0 ] && [ "$status" != 0 ]; } || { [ "$want_status" = fail ] && [ "$status" = 0 ]; }; then
    echo "FAIL: $name: exit status $status, want $want_status"
    sed 's/^/    /' "$work/$name.log"
    failures=$((failures + 1))
  elif ! grep -qF -- "$want_text" "$work/$name.log"; then
    echo "FAIL: $name: the runner did not print: $want_text"
    sed 's/^/    /' "$work/$name.log"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}
mkdir -p "$work/tmp"

check passes 0 "passes.md: every example ran" <<'MD'
# A guide

```sh test
greeting=hello
printf '%s\n' "$greeting world" 'a * [b] ?' 'line two' '  x  '
```

```output
hello world
a * [b] ?
...
  x
```

Blocks share the shell, the folder and the files; the sources are copied in.

```sh test
echo "$greeting" >note.txt
test -f flows/hello/pkgburner.lua && test -f vchip/profiles/chip.json
```

```sh test
cat note.txt
seq 1 5
echo "elapsed 4.2 s, rate 51 MB/s"
```

```output
hello
1
...
5
elapsed ... s, rate ... MB/s
```

Shown only:

```sh
false
```

1. Inside a list:

   ```sh test
   echo indented
   ```

   ```output
   indented
   ```
MD

check failing_command fail "failing_command.md:6: \"test -f missing.txt\" exited with status 1" <<'MD'
# A guide

```sh test
echo fine
touch made.txt
test -f missing.txt
echo never
```
MD

check other_output fail "other_output.md:8: the block at line 3 printed other lines" <<'MD'
# A guide

```sh test
echo one; echo two
```

```output
one
three
```
MD

check extra_line fail "extra_line.md:6: the block at line 1 printed other lines" <<'MD'
```sh test
echo one; echo two
```

```output
one
```
MD

check output_without_block fail "output_without_block.md:3: an output block must follow a test block" <<'MD'
Text.

```output
nothing ran
```
MD

check open_block fail "open_block.md: a test block is not closed" <<'MD'
```sh test
echo begun
MD

check no_wildcard_in_pattern_chars fail "printed other lines" <<'MD'
```sh test
echo 'ab'
```

```output
a?
```
MD

# Nothing of the runs stays behind.
leftovers=$(find "$work/tmp" -mindepth 1 -maxdepth 1)
if [ -n "$leftovers" ]; then
  echo "FAIL: left behind: $leftovers"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ]
