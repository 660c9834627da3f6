#!/bin/sh
# Burns recorded per second into SQLite and into a PostgreSQL server of its
# own (fsync on, as a station's server would run), beside the flushed-line
# reference. Runs in a fresh temporary folder (the disk the figures are of).
#   bench/records/records_bench.sh BUILD-DIR [--benchmark_...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/records-bench.XXXXXX")
trap '"$here/../../tests/burn_all/pg_fixture.sh" stop "$work/pg"; rm -rf "$work"' EXIT
"$here/../../tests/burn_all/pg_fixture.sh" start "$work/pg"
url=$(cat "$work/pg/pg.url")
case $url in skip:*) echo "$url: PostgreSQL not measured" >&2; url= ;; esac
cd "$work"
RECORDS_BENCH_PG_URL=$url "$build/bench/records/records_bench" "$@"
