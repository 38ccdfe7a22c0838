#!/usr/bin/env bash
# Faults around the version agent: a version file with NUL bytes, a very
# long line and no final line feed, one with a line past the bound, one of
# 1 GiB, one that is a folder or a FIFO (with a writer or none), one of
# random bytes; the peer closing its end in the middle of a request.
set -euo pipefail
agent=$(realpath "$1")
source "$(dirname "$0")/../../testkit/kit.sh"
kit_version ""
V=.1.3.6.1.4.1.61492.4.2.1.1
file=/usr/share/factory/version

# The longest line kept: 64 KiB without its line feed.
long=$(head -c 65530 /dev/zero | tr '\0' v)
{
  printf 'Product: LB\0-2\n'
  printf 'Long: %s\n' "$long"
  printf '\0Hidden: x\nKey\0: y\n'
  printf 'Last: end'
} >$file
run_agent "NUL bytes, a 64 KiB line served cut, no final line feed" "$agent" 0 "$V.1
string
LB
$V.2
string
${long:0:255}
$V.3
string
end
NONE
PONG
" "get
$V.1
getnext
$V.1
getnext
$V.2
get
$V.4
PING
"

printf 'A: a\nLong: %s\nB: b\n' "${long}v" >$file
run_agent "a longer line ends the reading" "$agent" 0 "$V.1
string
a
NONE
" "getnext
$V
getnext
$V.1
"

# A 1 GiB line (a sparse file of NUL bytes), under an address-space limit
# such as a small appliance has (not for a sanitizer build, which needs a
# vast one).
rm $file && truncate -s 1G $file
limited=$agent
if ! grep -q __asan_init "$agent"; then
  limited=/tmp/limited-agent
  printf '#!/bin/sh\nulimit -v 100000 && exec "%s"\n' "$agent" >$limited
  chmod +x $limited
fi
run_agent "a 1 GiB line under ulimit -v" "$limited" 0 "PONG
NONE
" "PING
getnext
$V
"

head -c 1000000 /dev/urandom >$file
run_agent "a file of random bytes" "$agent" 0 "PONG
NONE
PONG
" "PING
get
$V.2147483647
PING
"

# The version file as something other than a regular file reads as no
# lines, at once: an open that waited for a FIFO's writer would leave every
# request unanswered (the agent reads the file when it starts), and a FIFO
# whose writer has queued a line is not read either.
printf '#!/bin/sh\nexec timeout 5 "%s"\n' "$agent" >/tmp/timed-agent
chmod +x /tmp/timed-agent
for kind in folder fifo "fifo with a line queued"; do
  rm -rf $file
  case $kind in
    folder) mkdir $file ;;
    fifo) mkfifo $file ;;
    *) mkfifo $file && exec 8<>$file && printf 'A: queued\n' >&8 ;;
  esac
  run_agent "the version file is a $kind" /tmp/timed-agent 0 "PONG
NONE
NONE
PONG
" "PING
get
$V.1
getnext
$V
PING
"
  exec 8>&-
done

rm -rf $file && printf 'A: x\n' >$file
# Input cut off at every awkward place: no answer is owed for a request
# whose OID line never came, and a cut line is still a line.
run_agent "cut after getnext" "$agent" 1 "PONG
" "PING
getnext
"
run_agent "cut inside the OID line" "$agent" 0 "$V.1
string
x
" "get
$V.1"
run_agent "cut after a set's OID line" "$agent" 1 "" "set
$V.1
"
run_agent "cut after a set's value line" "$agent" 0 "not-writable
" "set
$V.1
string y
"
run_agent "cut inside a command line" "$agent" 0 "PONG
NONE
" "PING
PIN"

# A peer that sends half a request and goes away, with a pause in between.
{ printf 'PING\nget\n%s' "$V"; sleep 0.5; } | "$agent" >/tmp/out 2>/tmp/err && st=0 || st=$?
if [ "$st" = 0 ] && [ "$(cat /tmp/out)" = "PONG
NONE" ] && [ ! -s /tmp/err ]; then
  pass "peer leaves in the middle of an OID line"
else
  fail "peer leaves in the middle of an OID line (status $st)"; cat -A /tmp/out
fi
finish
