#!/usr/bin/env bash
# While /tmp/snmpstat.dbg exists (a directory too) the agent neither loads
# nor answers; once it is gone the first answer follows the loads.
set -euo pipefail
. "$(dirname "$0")/appliance.sh"
AGENT=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

appliance_example
mkdir /tmp/snmpstat.dbg
mkfifo "$APPLIANCE/in"
"$AGENT" < "$APPLIANCE/in" > "$APPLIANCE/out" &
agent=$!
exec 3> "$APPLIANCE/in"
echo PING >&3
sleep 1.5
[ ! -s "$APPLIANCE/out" ] || fail "answered while held"
[ ! -e "$APPLIANCE/lister.log" ] || fail "loaded while held"
rmdir /tmp/snmpstat.dbg
for _ in $(seq 50); do [ -s "$APPLIANCE/out" ] && break; sleep 0.1; done
[ "$(cat "$APPLIANCE/out")" = PONG ] || fail "no PONG after the hold"
[ "$(grep -c . "$APPLIANCE/lister.log")" = 2 ] || fail "not loaded twice by the first answer"
exec 3>&-
wait "$agent" || fail "exit status $?"
echo "hold: ok"
