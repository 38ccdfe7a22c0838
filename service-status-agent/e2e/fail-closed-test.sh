#!/usr/bin/env bash
# A child whose set-up fails never touches the agent's streams: with few
# free descriptors (soft limits from 5 to 24, twice each, so that opening
# /dev/null fails in some child, whichever that is), `service` stand-ins that print on standard output and
# error never reach the agent's output, which stays one well-formed answer
# per request (a status, or NONE when nothing could be loaded).
# fail-closed-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
B=$STATUS_OID

listing=
for s in $(seq 8); do listing+="sec$s a\nsec$s b\n"; done
kit_listing "$listing"
kit_service '*' exit 0
# A getnext before table 1's first status starts every probe (read-ahead);
# then a get of each status cell, and PING.
input="getnext\n$B.1.1.2.8\n"
cells=
for s in $(seq 8); do cells+=" $B.1.1.3.$s $B.2.1.4.$s.1 $B.2.1.4.$s.2"; done
for c in $cells; do input+="get\n$c\n"; done
input+="PING\n"
requests=$((1 + 24 + 1))

# answers FILE: the number of well-formed answers in FILE, or -1 when a line
# belongs to none: NONE, PONG, or an OID under the base, "integer" and a
# number.
answers() {
  awk -v base="$B." '
    st == 0 && ($0 == "NONE" || $0 == "PONG") { n++; next }
    st == 0 && index($0, base) == 1 { st = 1; next }
    st == 1 && $0 == "integer" { st = 2; next }
    st == 2 && $0 ~ /^-?[0-9]+$/ { st = 0; n++; next }
    { bad = 1; exit }
    END { print (bad || st) ? -1 : n + 0 }' "$1"
}

for limit in $(seq 5 24) $(seq 5 24); do
  st=0
  printf '%b' "$input" | prlimit --nofile="$limit:$limit" -- "$agent" > /tmp/out 2> /tmp/err || st=$?
  got=$(answers /tmp/out)
  if [ "$got" = $requests ] && ! grep -q noise /tmp/out /tmp/err; then
    pass "$limit descriptors: $got well-formed answers (exit $st), no probe output"
  else
    fail "$limit descriptors: $got well-formed answers of $requests (exit $st), probe output on standard output $(grep -c noise /tmp/out) times, on standard error $(grep -c noise /tmp/err) times"
    head -c 600 /tmp/out | cat -A
  fi
done
finish
