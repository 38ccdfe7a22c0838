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

# The hold file keeps the agent from answering, whatever its type: the agent
# is seen asleep (in the system call that a reference `sleep` sleeps in)
# with its request still unread, and answers once the file is gone.
call() {
  local c=
  read -r c _ <"/proc/$1/syscall" 2>/dev/null || true
  echo "$c"
}
sleep 60 &
ref=$!
for _ in $(seq 200); do
  nap=$(call $ref)
  [ "${nap:-running}" = running ] || break
  sleep 0.05
done
kill $ref
wait $ref 2>/dev/null || true
case $nap in '' | running) echo "FAIL: cannot see a sleeping process's system call"; exit 1 ;; esac
for kind in file directory; do
  if [ $kind = file ]; then : >/tmp/snmpstat.dbg; else mkdir /tmp/snmpstat.dbg; fi
  echo PING >/tmp/in
  "$agent" </tmp/in >/tmp/out 2>/tmp/err &
  pid=$!
  # Bounded: 200 looks 50 ms apart.
  held=no
  for _ in $(seq 200); do
    if [ "$(call $pid)" = "$nap" ] && grep -q '^pos:[[:space:]]*0$' "/proc/$pid/fdinfo/0" &&
       [ ! -s /tmp/out ]; then
      held=yes
      break
    fi
    sleep 0.05
  done
  rm -rf /tmp/snmpstat.dbg
  # It answers and ends within a second; kill it after 10 s so that the
  # wait is bounded (a killed agent fails the check below).
  for _ in $(seq 200); do
    case $(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) in Z | '') break ;; esac
    sleep 0.05
  done
  kill -9 $pid 2>/dev/null || true
  status=0
  wait $pid || status=$?
  if [ $held = yes ] && [ $status = 0 ] && [ "$(cat /tmp/out)" = PONG ] && [ ! -s /tmp/err ]; then
    echo "ok: hold $kind"
  else
    echo "FAIL: hold $kind: held=$held status=$status out='$(cat /tmp/out)'"
    failures=$((failures + 1))
  fi
done

# Only root or the agent's own user can hold it: anyone may write to /tmp.
check_foreign_holds "$agent"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
