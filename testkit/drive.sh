# shellcheck shell=bash
# Driving an agent as snmpd does, and counting results (sourced by kit.sh).

failures=0
# pass NAME / fail NAME: one result; finish: a summary, status 1 on failure.
pass() { echo "ok: $1"; }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" = 0 ]; then echo "all passed"; else echo "$failures failed"; exit 1; fi
}

# run_agent NAME AGENT WANT_STATUS WANT_OUTPUT INPUT: feeds INPUT to AGENT
# and checks its exit status, its whole output and an empty standard error.
run_agent() {
  local name=$1 agent=$2 want_status=$3 want=$4 input=$5 status=0
  printf '%s' "$input" | "$agent" > /tmp/out 2> /tmp/err || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat /tmp/out; echo x)" != "$want"x ] || [ -s /tmp/err ]; then
    fail "$name (status $status)"
    echo "--- got"; head -c 2000 /tmp/out | cat -A; echo "--- stderr"; head -c 2000 /tmp/err
  else
    pass "$name"
  fi
}

# start_agent AGENT [COMMAND PREFIX...]: runs AGENT in the background on the
# kit's clock (kit_with_clock), reading a FIFO that descriptor 7 writes,
# output to /tmp/out and /tmp/err; sets agent_pid.
start_agent() {
  local agent=$1
  shift
  rm -f /tmp/in && mkfifo /tmp/in && : > /tmp/out && : > /tmp/err
  [ -e "$KIT_CLOCK" ] || kit_clock
  "$@" "${KIT_WITH_CLOCK[@]}" "$agent" < /tmp/in > /tmp/out 2> /tmp/err &
  agent_pid=$!
  exec 7> /tmp/in
}
# agent_worker: the pid of the status agent's worker, the child of agent_pid
# that serves and runs every probe (waits up to 5 s for it to be forked).
agent_worker() {
  local _ w
  for _ in $(seq 100); do
    w=$(pgrep -o -P "$agent_pid") && { echo "$w"; return 0; }
    sleep 0.05
  done
  return 1
}
# agent_ended: whether the agent of start_agent has ended (it may wait to be
# reaped).
agent_ended() {
  ! kill -0 "$agent_pid" 2> /dev/null || grep -q '^State:.*Z' "/proc/$agent_pid/status" 2> /dev/null
}
# stop_agent: closes its input; it must exit with status 0, within 20 s (a
# lister's bound and more), and have written nothing to standard error.
stop_agent() {
  local st=0 _
  exec 7>&-
  for _ in $(seq 400); do
    agent_ended && break
    sleep 0.05
  done
  if ! agent_ended; then
    fail "agent still runs 20 s after the end of its input"
    kill -KILL "$agent_pid"
  fi
  wait "$agent_pid" || st=$?
  [ $st = 0 ] || fail "agent exit status $st"
  if [ -s /tmp/err ]; then fail "standard error"; head -c 2000 /tmp/err; fi
}
# ask NAME REQUEST WANT [SECONDS]: sends REQUEST and checks that the answer
# that follows is WANT (both as printf %s, WANT ending in a line feed).
ask() {
  local name=$1 req=$2 want=$3 limit=${4:-30} before got deadline
  before=$(stat -c %s /tmp/out)
  printf '%s' "$req" >&7
  deadline=$((SECONDS + limit))
  while [ $(($(stat -c %s /tmp/out) - before)) -lt ${#want} ] && [ $SECONDS -lt $deadline ]; do
    sleep 0.05
  done
  sleep 0.05
  got=$(tail -c +$((before + 1)) /tmp/out; echo x)
  if [ "$got" = "${want}x" ]; then pass "$name"; else
    fail "$name"; echo "--- want"; printf '%s' "$want" | cat -A; echo "--- got"; printf '%s' "${got%x}" | head -c 2000 | cat -A
  fi
}

# wait_asleep PID: true once PID sleeps in nanosleep (its wchan in /proc),
# as an agent does while the hold file holds it; false after 10 s.
wait_asleep() {
  local _
  for _ in $(seq 200); do
    case "$(cat "/proc/$1/wchan" 2> /dev/null)" in *nanosleep*) return 0 ;; esac
    sleep 0.05
  done
  return 1
}

# soak_command AGENT MODE: sets `run`, the agent as the soak driver starts
# it (under valgrind --leak-check=full when MODE is "valgrind", where any
# error or lost block fails the run), and `judge`, the driver's extra
# options (valgrind's own memory moves, so there leaks are valgrind's call).
soak_command() {
  run=("$1") judge=()
  if [ "$2" = valgrind ]; then
    judge=(--rss-slack-kb 1000000)
    run=(valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible
         --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99
         --log-file=/tmp/valgrind.log "$1")
  fi
}

# check_foreign_holds AGENT: a hold file, or a link, owned by another user
# (uid 65534) does not hold AGENT, which answers PING at once. Needs real
# root to hand the file over; skipped in a user namespace.
check_foreign_holds() {
  local kind got
  if [ -n "$KIT_USERNS" ]; then
    echo "skip: holds of another user need real root"
    return 0
  fi
  for kind in file link; do
    if [ $kind = file ]; then : >/tmp/snmpstat.dbg; else ln -s / /tmp/snmpstat.dbg; fi
    chown -h 65534 /tmp/snmpstat.dbg
    got=$(echo PING | timeout 5 "$1" 2>&1) || true
    rm -f /tmp/snmpstat.dbg
    if [ "$got" = PONG ]; then
      pass "another user's hold $kind is ignored"
    else
      fail "another user's hold $kind: got '$got'"
    fi
  done
}
