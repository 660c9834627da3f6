#!/bin/sh
# Stands in for pkgburner in the driver's tests: prints the lines the burn
# flow prints for a burn of three steps, and behaves as the file
# $FAKE_DIR/behaviour-$UPDATE_USB_PORT says (default ok):
#   ok     every step done, summary on stdout, status 0
#   fail   step 2 fails, status 207
#   hang   step 2 never ends (a child process sleeps; its pid in child-PORT)
#   gate   step 2 leaves gate-PORT and waits until go-PORT is there, then
#          fails as fail
#   crash  ends by SIGSEGV after step 1
# Each start leaves $FAKE_DIR/started/PORT. With FAKE_BARRIER=N a burn waits
# until N burns have started: burns started one after another never get
# there, and each fails once the wait passes a guard far beyond any machine's
# pace (120 s).
dir=$FAKE_DIR
port=$UPDATE_USB_PORT
mkdir -p "$dir/started"
echo "$$" >"$dir/started/$port.new" && mv "$dir/started/$port.new" "$dir/started/$port"
behaviour=$(cat "$dir/behaviour-$port" 2>/dev/null || echo ok)
if [ -n "$FAKE_BARRIER" ]; then
  i=0
  while [ "$(ls "$dir/started" | grep -vc '\.new$')" -lt "$FAKE_BARRIER" ]; do
    if [ $i -ge 2400 ]; then
      echo "ERR[BURN]fake burn: the other burns never started beside this one" >&2
      exit 1
    fi
    sleep 0.05
    i=$((i + 1))
  done
fi
say() { echo "$*" >&2; }
# What the burn flow tells burn-all on its report pipe, tab-separated; the
# chip id is $FAKE_DIR/chip-PORT, else made from the port's digits.
report() {
  [ -n "${BURN_ALL_REPORT_FD:-}" ] || return 0
  printf '%s\n' "$1" | tr '|' '\t' >>"/dev/fd/$BURN_ALL_REPORT_FD"
}
report "flow|fake burn|1.0"
report "chip_id|$(cat "$dir/chip-$port" 2>/dev/null || echo "c0ffee$(echo "$port" | tr -cd '0-9')")"
say "MSG[BURN]burn of 1 partition(s) in 3 steps, board dev0"
say "MSG[BURN][1/3] identify: 'update' 'identify' 'dev0' '8'"
say "fake burn of port $port, arguments: $*"
say "MSG[BURN][1/3] identify: done in 0.001 s"
[ "$behaviour" = crash ] && kill -SEGV $$
say "MSG[BURN][2/3] partition boot: 'update' 'partition' 'dev0' 'boot' 'boot.img'"
if [ "$behaviour" = gate ]; then
  : >"$dir/gate-$port"
  i=0
  while [ ! -e "$dir/go-$port" ] && [ $i -lt 2400 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  behaviour=fail
fi
case $behaviour in
fail)
  report "partition|boot|50000|crc:0x1234abcd|no|0.001"
  say "ERR[BURN][2/3] partition boot failed after 0.001 s: update partition exited with status 12"
  say "ERR[BURN]partition boot: update printed:"
  say "ERR[BURN]  | [update]download store boot normal 0x100"
  say "ERR[BURN]  | ERR:write data to media failed"
  say "ERR[BURN]burn failed at step: partition boot"
  exit 207
  ;;
hang)
  sleep 60 &
  echo $! >"$dir/child-$port"
  wait
  exit 0
  ;;
esac
printf 'writing 50%%\rwriting 100%%\r\n'
say "MSG[BURN][2/3] partition boot: done in 0.001 s"
report "partition|boot|50000|crc:0x1234abcd|yes|0.001"
say "MSG[BURN][3/3] verify boot: 'update' 'mread' 'dev0'"
say "MSG[BURN][3/3] verify boot: done in 0.001 s"
echo "Burn done: 1 partition(s) in 0.01 s"
exit 0
