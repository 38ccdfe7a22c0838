#!/usr/bin/env bash
# Director files with NUL bytes, the longest line, no final line feed, more
# tokens than are read, random bytes, and IPv6 addresses, read by the real ipvs-stats with
# a stand-in IPVS table preloaded (this kernel has none). Each gives the
# documented report, exit status 0, and nothing on standard error. Files
# beyond the bounds (an endless line, from /dev/zero too, a line too long, a
# file too large) end the report with status 3 where it stands.
set -euo pipefail
bin=$(realpath "$1")
source "$(dirname "$0")/../../testkit/kit.sh"
header='# svname,drname,status,mode,weight,scur,sinact,stot,pin,pout,bin,bout,act,bck,pid,iid,sid,'

# report NAME FILE WANT [STATUS]: runs ipvs-stats on FILE with the stand-in
# table; it must print WANT and exit with STATUS (0 unless given).
report() {
  local st=0
  kit_with_ipvs "$bin" "$2" >/tmp/out 2>/tmp/err || st=$?
  if [ $st = "${4:-0}" ] && [ "$(cat /tmp/out; echo x)" = "$3"x ] && [ ! -s /tmp/err ]; then pass "$1"; else
    fail "$1 (status $st)"; head -c 3000 /tmp/out | cat -A; head -c 1000 /tmp/err
  fi
}

# The longest line: 4095 bytes and its line feed.
long=$(head -c 4065 /dev/zero | tr '\0' n)
{
  printf 'director web 10.0.0.1:80\0 UDP\n'
  printf 'server a 192.168.0.1:80 check\0 sorry\n'
  printf 'server %s 192.168.0.2:80 check\n' "$long"
  printf 'server c 192.168.0.3:80 check\n'
  printf 'se\0rver d 192.168.0.1:80\n'
  printf 'director last 10.0.0.9:80'
} >/tmp/director.conf
report "NUL bytes, a name on a line of 4096 bytes, no final line feed" /tmp/director.conf "$header
web,a,UP,,1,2,3,10,11,12,13,14,1,0,1,1,1,
web,$long,UP,,2,4,5,20,21,22,23,24,1,0,1,1,2,
web,c,DOWN,,,,,,,,,,1,0,1,1,3,
web,DIRECTOR,UP,,,6,8,100,101,102,103,104,2,0,1,1,0,
last,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,
"

# 600 tokens on one line: the flag word behind the 31st is not seen.
{
  printf 'director web 10.0.0.1:80\n'
  printf 'server b 192.168.0.2:80 '
  head -c 200 /dev/zero | tr '\0' '\t'
  for i in $(seq 28); do printf 't%d ' $i; done
  for i in $(seq 570); do printf 'sorry '; done
  printf '\n'
} >/tmp/director.conf
report "a line of 600 tokens" /tmp/director.conf "$header
web,b,no check,,2,4,5,20,21,22,23,24,1,0,1,1,1,
web,DIRECTOR,UP,,,4,5,100,101,102,103,104,1,0,1,1,0,
"

# IPv6 in brackets, a counter past 32 bits, an IPv4 server of an IPv6 service.
printf '%s\n' 'director web6 [2001:db8::1]:80' 'server a [2001:db8::10]:80 check' \
  'server b 192.168.0.3:80 sorry' 'server c [2001:db8::11]:80 check' 'director web6-udp [2001:db8::1]:80 UDP' \
  >/tmp/director.conf
report "IPv6 director and servers" /tmp/director.conf "$header
web6,a,UP,,3,1,0,30,31,32,33,34,1,0,1,1,1,
web6,b,no check,,4,0,1,40,41,42,43,44,0,1,1,1,2,
web6,c,DOWN,,,,,,,,,,1,0,1,1,3,
web6,DIRECTOR,UP,,,1,1,21474836480,201,202,203,204,1,1,1,1,0,
web6-udp,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,
"

# Random bytes in lines of at most 2001 bytes.
head -c 1000000 /dev/urandom | fold -b -w 2000 >/tmp/director.conf
st=0
kit_with_ipvs "$bin" /tmp/director.conf >/tmp/out 2>/tmp/err || st=$?
if [ $st = 0 ] && [ "$(head -n 1 /tmp/out)" = "$header" ] && [ ! -s /tmp/err ] &&
   ! tail -n +2 /tmp/out | grep -qav ',$'; then
  pass "a file of random bytes"
else
  fail "a file of random bytes (status $st)"
fi
# Beyond the bounds: the blocks before print, the open one does not close.
head3="$header
gone,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,"
start='director gone 10.9.9.9:80
director web 10.0.0.1:80
server a 192.168.0.1:80 check
'
report "/dev/zero" /dev/zero "$header
" 3
{ printf '%s' "$start"; head -c 30000000 /dev/zero | tr '\0' x; } >/tmp/director.conf
report "an endless line without a line feed (30 MB)" /tmp/director.conf "$head3
web,a,UP,,1,2,3,10,11,12,13,14,1,0,1,2,1,
" 3
mkfifo /tmp/director.fifo
{ printf '%s' "$start"; exec head -c 300000000 /dev/zero; } >/tmp/director.fifo 2>/dev/null &
report "an endless line from a FIFO" /tmp/director.fifo "$head3
web,a,UP,,1,2,3,10,11,12,13,14,1,0,1,2,1,
" 3
wait || true
{ printf '%s' "$start"; head -c 4096 /dev/zero | tr '\0' ' '; printf '\nserver b 192.168.0.2:80\n'; } >/tmp/director.conf
report "a line of 4097 bytes" /tmp/director.conf "$head3
web,a,UP,,1,2,3,10,11,12,13,14,1,0,1,2,1,
" 3
{ printf '%s' "$start"; head -c 17000000 < <(yes '# a comment line'); } >/tmp/director.conf
report "a file of 17 MB" /tmp/director.conf "$head3
web,a,UP,,1,2,3,10,11,12,13,14,1,0,1,2,1,
" 3
finish
