#!/usr/bin/env bash
# Status ages and the reload schedule follow the monotonic clock: steps of
# the wall clock change nothing the agent serves, a board whose wall clock
# starts near the epoch probes all the same, and the start-up load counts as
# the last reload, so the first request runs no lister.
set -euo pipefail
agent=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
B=.1.3.6.1.4.1.61492.4.2.1.2
get_net="get
$B.1.1.3.1
"
get_web="get
$B.1.1.3.2
"
# Their answers.
net1="$B.1.1.3.1
integer
1
"
net0="$B.1.1.3.1
integer
0
"
web0="$B.1.1.3.2
integer
0
"
count() { kit_calls "$1" | wc -l; }

echo "--- wall clock steps"
kit_example  # net running (1), web stopped (0)
wall=1700000000000
kit_clock $wall
start_agent "$agent"
ask "net running" "$get_net" "$net1"
kit_wall_clock $((wall + 3600000))
ask "wall clock 1 h on: the status is still fresh" "$get_net" "$net1"
[ "$(count service)" = 1 ] && [ "$(count lister)" = 1 ] &&
  pass "wall clock 1 h on: no probe, no reload" || fail "wall clock 1 h on: $(count service) probes, $(count lister) loads"
kit_service net exit 1  # net stops
kit_wall_clock $((wall - 3600000))
ask "wall clock 1 h back: the status is still fresh" "$get_net" "$net1"
kit_clock_advance 30001
ask "wall clock 1 h back, 30 s later: the stopped service reads 0" "$get_net" "$net0"
stop_agent

echo "--- a wall clock 20 s after the epoch at start"
kit_example
kit_log_reset
kit_clock 20000
start_agent "$agent"
ask "statuses are probed" "$get_net$get_web" "$net1$web0"
[ "$(count service)" = 2 ] && pass "two probes" || fail "$(count service) probes"
stop_agent

echo "--- a lister of 2 s: the start-up load is the last reload"
kit_log_reset
kit_lister sleep 2
kit_clock
start_agent "$agent"
ask "the first request" "$get_web" "$web0" 20
[ "$(count lister)" = 1 ] && pass "the first request runs no lister" || fail "$(count lister) lister runs"
# Real time passes too: well under 20 s of it since the start-up load.
kit_clock_advance 580000
ask "9 min 40 s later" "$get_web" "$web0"
[ "$(count lister)" = 1 ] && pass "no reload before 10 min" || fail "$(count lister) lister runs"
kit_clock_advance 20001
ask "10 min later" "$get_web" "$web0" 20
[ "$(count lister)" = 2 ] && pass "a reload 10 min after the start-up load" || fail "$(count lister) lister runs"
stop_agent
kit_lister exit 0
finish
