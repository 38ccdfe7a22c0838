#!/usr/bin/env bash
# Director files with NUL bytes, a very long line, no final line feed, more
# tokens than are read, random bytes, and IPv6 addresses, read by the real ipvs-stats with
# a stand-in IPVS table preloaded (this kernel has none). Each gives the
# documented report, exit status 0, and nothing on standard error.
set -euo pipefail
bin=$(realpath "$1")
source "$(dirname "$0")/../../testkit/kit.sh"
header='# svname,drname,status,mode,weight,scur,sinact,stot,pin,pout,bin,bout,act,bck,pid,iid,sid,'

# report NAME FILE WANT: runs ipvs-stats on FILE with the stand-in table.
report() {
  local st=0
  kit_with_ipvs "$bin" "$2" >/tmp/out 2>/tmp/err || st=$?
  if [ $st = 0 ] && [ "$(cat /tmp/out; echo x)" = "$3"x ] && [ ! -s /tmp/err ]; then pass "$1"; else
    fail "$1 (status $st)"; head -c 3000 /tmp/out | cat -A; head -c 1000 /tmp/err
  fi
}

long=$(head -c 1000000 /dev/zero | tr '\0' n)
{
  printf 'director web 10.0.0.1:80\0 UDP\n'
  printf 'server a 192.168.0.1:80 check\0 sorry\n'
  printf 'server %s 192.168.0.2:80 check\n' "$long"
  printf 'server c 192.168.0.3:80 check\n'
  printf 'se\0rver d 192.168.0.1:80\n'
  printf 'director last 10.0.0.9:80'
} >/tmp/director.conf
report "NUL bytes, a 1 MB name, no final line feed" /tmp/director.conf "$header
web,a,UP,,1,2,3,10,11,12,13,14,1,0,1,1,1,
web,$long,UP,,2,4,5,20,21,22,23,24,1,0,1,1,2,
web,c,DOWN,,,,,,,,,,1,0,1,1,3,
web,DIRECTOR,UP,,,6,8,100,101,102,103,104,2,0,1,1,0,
last,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,
"

# 100000 tokens on one line: the flag word behind the 31st is not seen.
{
  printf 'director web 10.0.0.1:80\n'
  printf 'server b 192.168.0.2:80 '
  head -c 200000 /dev/zero | tr '\0' '\t'
  for i in $(seq 28); do printf 't%d ' $i; done
  for i in $(seq 100000); do printf 'sorry '; done
  printf '\n'
} >/tmp/director.conf
report "a line of 100000 tokens" /tmp/director.conf "$header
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

head -c 1000000 /dev/urandom >/tmp/director.conf
st=0
kit_with_ipvs "$bin" /tmp/director.conf >/tmp/out 2>/tmp/err || st=$?
if [ $st = 0 ] && [ "$(head -n 1 /tmp/out)" = "$header" ] && [ ! -s /tmp/err ] &&
   ! tail -n +2 /tmp/out | grep -qav ',$'; then
  pass "a file of random bytes"
else
  fail "a file of random bytes (status $st)"
fi
finish
