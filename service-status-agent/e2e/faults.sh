#!/usr/bin/env bash
# Faults around the status agent's children, each followed by proof that
# the agent goes on serving: section listers that hang, flood (also without
# end, under an address-space limit), die by a signal, close their output
# and run on, or leave a grandchild holding the pipe; `service` killed by a
# signal; fork failing; the peer leaving in the middle of a request; no
# pidfds to be had. Nothing may reach standard error.
set -euo pipefail
agent=$(realpath "$1")
source "$(dirname "$0")/../../testkit/kit.sh"
kit_standins
kit_clock
B=.1.3.6.1.4.1.61492.4.2.1.2
kit_listing 'net\nnet dns\nnet ntp\nweb\n'
kit_service '*' exit 0
web="$B.1.1.2.2
string
web
"
net_status="$B.1.1.3.1
integer
1
"
# A reload falls due; the next request, after a quiet spell, starts the
# lister in the background, and its rows go in once the agent has been
# quiet for another second (here by the clock). `reload unstarted`: the
# lister cannot start, so there is no run to wait for.
reload() {
  local runs _ last
  runs=$(kit_pids lister | wc -l)
  kit_clock_advance 600001
  ask "reload: requests are answered meanwhile" $'PING\n' $'PONG\n'
  for _ in $(seq 200); do
    [ "${1:-}" = unstarted ] && break
    last=$(kit_pids lister | tail -n 1)
    [ "$(kit_pids lister | wc -l)" -gt "$runs" ] && [ -n "$(kit_run "$last" end)" ] && break
    sleep 0.05
  done
  kit_clock_advance 1001
}
# cpu_ticks PID: user and system time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
x63=$(printf 'x%.0s' {1..63})

echo "--- a lister that never ends: each load is cut off after 10 s"
kit_lister hang
start_agent "$agent"
ask "hanging lister: PONG after one bounded load" $'PING\n' $'PONG\n' 30
ask "hanging lister: an empty table" "get
$B.1.1.2.2
" $'NONE\n'
for pid in $(kit_pids lister); do
  if kill -0 "$pid" 2>/dev/null; then fail "hanging lister $pid still runs"; fi
done
kit_lister exit 0
reload
ask "hanging lister: served again after the next reload" "get
$B.1.1.2.2
" "$web"
stop_agent

echo "--- listers that write more than 1 MiB: the capture stops there and the load fails"
kit_lister flood
start_agent "$agent"
ask "flooding lister (50 MB): an empty table" "PING
get
$B.1.1.2.1
" $'PONG\nNONE\n' 60
echo "resident memory after the flood: $(awk '/VmRSS/ {print $2}' /proc/"$(agent_worker)"/status) kB"
kit_lister exit 0
reload
ask "flooding lister: served again after the next reload" "get
$B.1.1.2.2
" "$web"
stop_agent

# A lister that never stops, under an address-space limit such as a small
# appliance has (not for a sanitizer build, which needs a vast one).
printf '#!/bin/sh\nexec yes %s\n' "$x63" >/etc/init.d/functions
limit=()
grep -q __asan_init "$agent" || limit=(bash -c 'ulimit -v 100000 && exec "$@"' limit)
start_agent "$agent" "${limit[@]}"
ask "endless lister under ulimit -v: an empty table, and the agent serves on" "PING
getnext
$B
" $'PONG\nNONE\n' 60
install -m 755 "$KIT_BIN/standin" /etc/init.d/functions
reload
ask "endless lister: served again after the next reload" "get
$B.1.1.2.2
" "$web"
stop_agent

echo "--- a lister killed by a signal after printing its listing"
kit_lister signal
start_agent "$agent"
ask "killed lister: a failed load, an empty table" "PING
getnext
$B
" $'PONG\nNONE\n'
kit_lister exit 0
reload
ask "killed lister: served again after the next reload" "get
$B.1.1.2.2
" "$web"
stop_agent

echo "--- a lister that closes its output and runs on for 2 s, then exits 0"
kit_lister close-run
start_agent "$agent"
sleep 0.2
worker=$(agent_worker)
before=$(cpu_ticks $worker)
ask "closed output: the listing still counts" "get
$B.1.1.2.2
" "$web"
spent=$(($(cpu_ticks $worker) - before))
echo "agent CPU while the lister ran on with its output closed: $spent ticks"
[ $spent -le 50 ] && pass "closed output: no busy wait" || fail "closed output: $spent ticks of CPU"
stop_agent

echo "--- a lister whose grandchild keeps the pipe open for 30 s"
kit_lister daemon
start=$SECONDS
start_agent "$agent"
ask "grandchild holds the pipe: the lister's end ends the load" "get
$B.1.1.2.2
" "$web" 8
[ $((SECONDS - start)) -lt 8 ] && pass "grandchild holds the pipe: no wait for it" ||
  fail "grandchild holds the pipe: answered after $((SECONDS - start)) s"
stop_agent
kill -KILL $(cat "$KIT_STANDIN/daemon.pids") 2>/dev/null || true
kit_lister exit 0

echo "--- service killed by a signal, or exiting with 3: status 2"
kit_service "*" signal
start_agent "$agent"
ask "killed service: status 2" "get
$B.1.1.3.1
" "$B.1.1.3.1
integer
2
"
kit_service '*' exit 3
kit_clock_advance 30001
ask "service exit 3: status 2" "get
$B.1.1.3.1
" "$B.1.1.3.1
integer
2
"
kit_service '*' exit 0
kit_clock_advance 30001
ask "service well again: status 1" "get
$B.1.1.3.1
" "$net_status"
stop_agent

echo "--- fork failing: RLIMIT_NPROC of 1 for a user that runs only the agent"
# The limit is changed by a process of the same user, which needs no privilege.
as_user=(setpriv --reuid=54321 --regid=54321 --clear-groups)
if [ -n "$KIT_USERNS" ] || ! command -v setpriv >/dev/null; then
  echo "skipped: needs real root (other users) and setpriv"
else
  start_agent "$agent" "${as_user[@]}"
  ask "fork: loads and probes work at first" "get
$B.1.1.3.1
" "$net_status"
  sleep 0.2
  worker=$(agent_worker)
  fds_before=$(ls /proc/$worker/fd | wc -l)
  "${as_user[@]}" prlimit --pid $worker --nproc=1:
  kit_clock_advance 30001
  ask "fork fails: the probe's status is -1" "get
$B.1.1.3.1
" "$B.1.1.3.1
integer
-1
"
  reload unstarted
  ask "fork fails: the reload fails, an empty table" "PING
get
$B.1.1.2.2
" $'PONG\nNONE\n'
  fds_after=$(ls /proc/$worker/fd | wc -l)
  [ "$fds_after" = "$fds_before" ] && pass "fork fails: no descriptor left behind" ||
    fail "fork fails: $fds_before descriptors before, $fds_after after"
  "${as_user[@]}" prlimit --pid $worker --nproc="$(ulimit -Hu)":
  reload
  ask "fork works again: served after the next reload" "get
$B.1.1.2.2
get
$B.1.1.3.1
" "$web$net_status"
  stop_agent
fi

echo "--- the peer leaves in the middle of a request"
run_agent "end inside the OID line: answered, then status 0" "$agent" 0 "$web" "get
$B.1.1.2.2"
run_agent "end after a set's OID line: no answer, status 1" "$agent" 1 "" "set
$B.1.1.2.2
"
run_agent "end inside a command line" "$agent" 0 $'PONG\nNONE\n' "PING
getne"
# While a probe runs, the peer closes its side: the answer still comes.
kit_service '*' exit 0
{ printf 'get\n%s.1.1.3.1\n' "$B"; } | "$agent" >/tmp/out 2>/tmp/err && st=0 || st=$?
[ $st = 0 ] && [ "$(cat /tmp/out; echo x)" = "${net_status}x" ] && [ ! -s /tmp/err ] &&
  pass "input closed during a probe: answered, status 0" || fail "input closed during a probe ($st)"

echo "--- no pidfds (an old kernel, valgrind): an answer still follows its probe's end"
kit_service '*' sleep 0.3
# LeakSanitizer cannot run under strace: no leak check in a sanitizer build here.
printf '#!/bin/sh\nexec %s ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 %s\n' \
  "${KIT_WITHOUT_PIDFD[*]}" "$agent" > /tmp/no-pidfd-agent
chmod +x /tmp/no-pidfd-agent
t0=${EPOCHREALTIME/./}
printf 'get\n%s.1.1.3.1\n' "$B" | strace -f -qq -e trace=pidfd_open -e signal=none -o /tmp/strace /tmp/no-pidfd-agent >/tmp/out 2>/tmp/err &&
  st=0 || st=$?
ms=$(((${EPOCHREALTIME/./} - t0) / 1000))
if [ $st = 0 ] && [ "$(cat /tmp/out)" = "$B.1.1.3.1"$'\n'integer$'\n'1 ] && [ $ms -lt 3000 ] &&
  ! grep -q '= [0-9]' /tmp/strace; then
  pass "no pidfds: a 0.3 s probe answered in $ms ms (its bound is 5 s)"
else
  fail "no pidfds: status $st, $ms ms, answer '$(cat /tmp/out)'; pidfds opened: $(grep -c '= [0-9]' /tmp/strace)"
fi
finish
