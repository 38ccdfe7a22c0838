#!/usr/bin/env bash
# End-to-end tests of the real version-agent at its real fixed paths
# (/usr/share/factory/version, /tmp/snmpstat.dbg), inside a private mount
# namespace so that the machine itself is never changed.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
agent=$(realpath "$1")

failures=0
B=.1.3.6.1.4.1.61492.4.2.1.1

# check NAME EXPECTED_STATUS EXPECTED_OUTPUT INPUT
check() {
  local name=$1 want_status=$2 want=$3 input=$4 status=0
  printf '%s' "$input" | "$agent" >/tmp/out 2>/tmp/err || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat /tmp/out; echo x)" != "$want"$'\n'x ] || [ -s /tmp/err ]; then
    echo "FAIL: $name (status $status)"; echo "--- got"; cat -A /tmp/out; echo "--- stderr"; cat /tmp/err
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

kit_version 'Product: LB-2\r\nno separator\nFirmware: 2.4.1: rc\nBuild: '
check "file entries" 0 "$B.1
string
LB-2"$'\r'"
$B.3
string

NONE
$B.2
string
2.4.1: rc
NONE
PONG
not-writable
NONE" "get
$B.1
getnext
$B.2
get
$B.4
getnext
$B.1
getnext
$B.3
PING
set
$B.1
string x

get
.1.3.6.1.4.1.61492.4.2.1.10
"
check "end of input after get" 1 "PONG" "PING
get
"
check "ping without line feed at the end" 0 "NONE" "PING"

rm /usr/share/factory/version
check "no version file" 0 "PONG
NONE
NONE" "PING
get
$B.1
getnext
$B
"

# The hold file keeps the agent asleep in its hold, whatever its type; once
# it is gone the agent answers.
for kind in file directory; do
  if [ $kind = file ]; then : >/tmp/snmpstat.dbg; else mkdir /tmp/snmpstat.dbg; fi
  echo PING >/tmp/in
  "$agent" </tmp/in >/tmp/out 2>/tmp/err &
  pid=$!
  exec 7>/tmp/pipe
  echo PING >&7
  asleep=yes
  wait_asleep $pid || asleep="no ($(cat /proc/$pid/wchan))"
  held=$(cat /tmp/out)
  rm -rf /tmp/snmpstat.dbg
  for _ in $(seq 100); do [ -s /tmp/out ] && break; sleep 0.1; done
  exec 7>&-
  wait $pid || true
  if [ "$asleep" = yes ] && [ -z "$held" ] && [ "$(cat /tmp/out)" = PONG ]; then
    echo "ok: hold $kind"
  else
    echo "FAIL: hold $kind: asleep $asleep, held='$held' after='$(cat /tmp/out)'"; failures=$((failures + 1))
  fi
done

# Only root or the agent's own user can hold it: anyone may write to /tmp.
check_foreign_holds "$agent"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
