#!/bin/sh
# End-to-end throughput and peak memory of `update write` and `update dump`
# through the virtual chip: a file of SIZE MiB (default 64) goes into chip
# memory in 64 KiB large-memory requests and comes back in a later run; the
# copy is compared byte for byte.
#
#   bench/update/memory_transfer_bench.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#
# Prints, per command, the wall time of each run, MB/s (10^6 bytes) and the
# peak resident size of the `update` process (GNU time's "Maximum resident
# set size"). The daemon keeps only 64 bytes of each bulk URB in its
# transcript, so the figures are those of the tool and the bridge. Memory
# must not grow with SIZE: run it with 64 and 256 and compare the peaks.
set -eu

build=${1:-build}
size_mib=${2:-64}
runs=${3:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
case $build in /*) ;; *) build=$root/$build ;; esac
update=$build/update/cli/update
vchip=$build/vchip/vchip
[ -x "$update" ] && [ -x "$vchip" ] || { echo "build $update and $vchip first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/update-bench-XXXXXX")
state=$work/v
cleanup() {
    "$vchip" stop --dir "$state" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$vchip" start --dir "$state" --devices 1 --data-cap 64 >/dev/null
eval "$("$vchip" env --dir "$state" --shell)"
bytes=$((size_mib * 1048576))
head -c "$bytes" /dev/urandom >"$work/in.bin"

# run LABEL COMMAND...: each run's seconds, MB/s and peak RSS (KiB).
run() {
    label=$1
    shift
    i=0
    while [ "$i" -lt "$runs" ]; do
        /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out.txt" 2>&1 ||
            { echo "$label failed:" >&2; tail -5 "$work/out.txt" >&2; exit 1; }
        read -r secs peak <"$work/time"
        awk -v l="$label" -v s="$secs" -v b="$bytes" -v p="$peak" \
            'BEGIN { printf "%-6s %8.2f s %9.1f MB/s  peak RSS %6d KiB\n", l, s, (s > 0 ? b / s / 1e6 : 0), p }'
        i=$((i + 1))
    done
}

echo "update write/dump of $size_mib MiB through the virtual chip, $runs runs each"
run write "$update" write "$work/in.bin" 0x0
run dump "$update" dump "$bytes" 0x0 "$work/out.bin"
cmp "$work/in.bin" "$work/out.bin" && echo "read back byte for byte: same"
