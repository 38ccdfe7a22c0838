#!/usr/bin/env bash
# The VM checker on a console log of a real run, as it came and with faults
# put in: it must pass the first and the reordered one, and fail the others.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
log=$here/testdata/console-x86.log
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME WANT SED-SCRIPT [WORDS]: runs the checker on the log edited by
# SED-SCRIPT; a failure must name WORDS.
expect() {
  local name=$1 want=$2 script=$3 words=${4:-} status=0
  sed -e "$script" "$log" >"$work/log"
  if [ "$script" != "" ] && cmp -s "$log" "$work/log"; then
    echo "FAIL $name: the edit changed nothing"; failures=$((failures + 1)); return
  fi
  "$python" "$here/check.py" "$work/log" "$here/guest/directors" "$here/guest/shrink" >"$work/out" || status=$?
  if { [ "$want" = pass ] && [ "$status" != 0 ]; } || { [ "$want" = fail ] && [ "$status" = 0 ]; } \
    || ! grep -qF -- "$words" "$work/out"; then
    echo "FAIL $name: wanted $want, checker said:"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect "the real run" pass ''
expect "the kernel lists the real servers the other way round" pass \
  '/127\.0\.0\.2:80/{N;s/^\(.*\)\n\(.*127\.0\.0\.3:80.*\)$/\2\n\1/}'
disagree="ipvs-stats and ipvsadm disagree"
expect "a byte count that differs" fail \
  's/^web,web-a,UP,,3,0,9,9,63,45,4005,/web,web-a,UP,,3,0,9,9,63,45,4006,/' "$disagree"
expect "an IPv6 byte count that differs" fail \
  's/^web6,web6-a,UP,,3,0,6,6,42,30,3510,/web6,web6-a,UP,,3,0,6,6,42,30,3511,/' "$disagree"
expect "a missing IPv6 firewall-mark block" fail '/^marked6,/d' "$disagree"
expect "an IPv6 server found under an IPv4 address" fail \
  's/^web6,web6-v4,DOWN,,,,,,,,,,/web6,web6-v4,UP,,3,0,6,6,42,30,3510,3570,/' "$disagree"
expect "a weight that differs" fail 's/^web,web-a,UP,,3,/web,web-a,UP,,4,/' "$disagree"
expect "a missing line" fail '/^dns,dns-b,/d' "$disagree"
expect "a status that differs" fail 's/^dns,dns-wrongport,DOWN,/dns,dns-wrongport,no check,/' "$disagree"
expect "a summary that counts the sorry server as active" fail \
  's/^dns,DIRECTOR,UP,,,0,9,9,9,9,342,342,1,1,/dns,DIRECTOR,UP,,,0,9,9,9,9,342,342,2,0,/' "$disagree"
expect "an exit status of 1" fail 's/^@@STATUS 0/@@STATUS 1/' "did not exit with 0"
expect "a word on standard error" fail '/@@BEGIN ipvs-stats-stderr/a oops' "standard error"
expect "figures that moved during the report" fail \
  '/@@BEGIN ipvsadm-stats-after/,/@@END/s/^FWM  3  *5 /FWM  3  6 /' "figures moved"
expect "no traffic through the firewall-mark service" fail \
  's/^\(.*\)FWM  3  *5 .*/\1FWM  3  0 0 0 0 0/; s/^ *-> 127.0.0.6:0  *5 .*/  -> 127.0.0.6:0 0 0 0 0 0/' \
  "no traffic went through the firewall-mark service"
expect "no traffic through the IPv6 firewall-mark service" fail \
  's/^\(.*\)FWM  11 IPv6  *4 .*/\1FWM  11 IPv6 0 0 0 0 0/; s/^ *-> \[fd00::6\]:0  *4 .*/  -> [fd00::6]:0 0 0 0 0 0/' \
  "no traffic went through the IPv6 firewall-mark service"
expect "a server without address matched to something" fail \
  's/^shrink,noaddr,no check,,,,,,,,,,/shrink,noaddr,no check,,0,0,0,0,0,0,0,0,/' "after real servers went"
expect "a server line that asked the kernel again after its block's request" fail \
  's/^shrink,keep,UP,,6,0,0,0,0,0,0,0,/shrink,keep,DOWN,,,,,,,,,,/' "after real servers went"
expect "a real server that did not go before the request" fail \
  '/@@BEGIN shrink-ipvsadm-stats/,/@@END/s/^TCP  127.0.0.14:80.*/&\n  -> 127.0.0.8:80 0 0 0 0 0/' \
  "does not have 2 real servers at the destination request"
expect "a real server that did not go after the request" fail \
  '/@@BEGIN shrink-ipvsadm-list-end/,/@@END/s/^TCP  127.0.0.14:80.*/&\n  -> 127.0.0.3:80 Route 6 0 0/' \
  "does not have 1 real server left at the end"
[ "$failures" = 0 ] && echo "checker: all cases right" || exit 1
