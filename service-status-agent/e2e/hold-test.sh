#!/usr/bin/env bash
# While /tmp/snmpstat.dbg exists (a directory too) the agent sleeps in its
# hold, neither loading nor answering nor spinning; once it is gone the first answer
# follows the load. Another user's file, or link, there does not hold it.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
here=$(cd "$(dirname "$0")" && pwd)
AGENT=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

kit_example
mkdir /tmp/snmpstat.dbg
mkfifo "$KIT/in"
"$AGENT" < "$KIT/in" > "$KIT/out" &
agent=$!
exec 3> "$KIT/in"
echo PING >&3
wait_asleep "$agent" || fail "not asleep in the hold: $(cat /proc/$agent/wchan)"
[ ! -s "$KIT/out" ] || fail "answered while held"
# Asleep between its looks, not spinning: CPU time (user + system, in clock
# ticks) hardly grows over 1.5 s of hold.
cpu() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }
before=$(cpu)
sleep 1.5
[ $(($(cpu) - before)) -le $(($(getconf CLK_TCK) / 5)) ] || fail "spins in the hold: $(($(cpu) - before)) ticks in 1.5 s"
[ -z "$(kit_pids lister)" ] || fail "loaded while held"
rmdir /tmp/snmpstat.dbg
for _ in $(seq 100); do [ -s "$KIT/out" ] && break; sleep 0.1; done
[ "$(cat "$KIT/out")" = PONG ] || fail "no PONG after the hold"
[ "$(kit_pids lister | wc -l)" = 1 ] || fail "not loaded once by the first answer"
exec 3>&-
wait "$agent" || fail "exit status $?"

# Only root or the agent's own user can hold it: anyone may write to /tmp.
check_foreign_holds "$AGENT"
echo "hold: ok"
