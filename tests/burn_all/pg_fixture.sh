#!/bin/sh
# A PostgreSQL server for the records tests and the records benchmark, on a
# Unix socket in a folder of its own, started once for all of them:
#   pg_fixture.sh start STATE   starts it; STATE/pg.url holds the URL of its
#                               "postgres" database, or "skip: WHY" when the
#                               PostgreSQL programs are not installed
#   pg_fixture.sh stop STATE    stops it and removes its folder
# initdb refuses root: as root the server runs as the user nobody.
set -eu
action=$1
state=$2
mkdir -p "$state"

find_bin() {
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$dir/$1" ] && { echo "$dir/$1"; return; }
  done
  command -v "$1" || true
}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

case $action in
start)
  initdb=$(find_bin initdb)
  pg_ctl=$(find_bin pg_ctl)
  if [ -z "$initdb" ] || [ -z "$pg_ctl" ]; then
    echo "skip: PostgreSQL's initdb and pg_ctl not found (install the Debian package postgresql)" >"$state/pg.url"
    exit 0
  fi
  [ -f "$state/pg.dir" ] && "$0" stop "$state"
  dir=$(mktemp -d /tmp/burn-all-pg.XXXXXX)
  echo "$dir" >"$state/pg.dir"
  [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
  as_server "$initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$state/pg.log" 2>&1
  # fsync stays on unless asked: the benchmark measures real commits.
  extra=${PG_FIXTURE_OPTIONS:-}
  as_server "$pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses= -c max_connections=50 $extra" start >>"$state/pg.log" 2>&1 || {
    cat "$state/pg.log" "$dir/server.log" >&2
    exit 1
  }
  echo "postgresql:///postgres?host=$dir&user=postgres" >"$state/pg.url"
  ;;
stop)
  [ -f "$state/pg.dir" ] || exit 0
  dir=$(cat "$state/pg.dir")
  pg_ctl=$(find_bin pg_ctl)
  [ -d "$dir/data" ] && as_server "$pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir" "$state/pg.dir" "$state/pg.url"
  ;;
esac
