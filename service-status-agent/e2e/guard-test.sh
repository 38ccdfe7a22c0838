#!/usr/bin/env bash
# The agent's children under stress, with real processes: never more than 16
# probes at once, also over 100 hung services; nothing the agent started
# outlives it when a signal hits its whole process group or when its guard
# was killed first; and the guard, stopped while a walk runs 312 probes,
# signals no process the agent did not start once their pids are reused.
# guard-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
export KIT_PIDNS=1  # kit_probes counts every process it sees; ns_last_pid
. "$(dirname "$0")/../../testkit/kit.sh"
B=$STATUS_OID

printf '#!/bin/sh\nexec %s %s\n' "${KIT_WITH_CLOCK[*]}" "$agent" > /tmp/agent.sh
chmod +x /tmp/agent.sh

# alive PID...: those of PID... that run (not zombies).
alive() {
  local pid
  for pid in "$@"; do
    kill -0 "$pid" 2> /dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2> /dev/null && echo "$pid"
  done
  return 0
}
# left: the stand-in runs (probes and what they started) that still run.
left() {
  kit_alive service
  kit_alive grandchild
}
# gone: waits up to 10 s (a probe's bound and more) until nothing is left.
gone() {
  local until=$((SECONDS + 10))
  while [ $SECONDS -lt $until ]; do
    [ -z "$(left)" ] && return 0
    sleep 0.05
  done
  [ -z "$(left)" ]
}
# shellcheck disable=SC2046
clean() { kill -KILL $(left) 2> /dev/null || true; }
# guard_of PID: the agent's child that is neither a probe nor the lister,
# and stays (a child about to become a probe has the agent's name a moment).
guard_of() {
  local first _
  for _ in $(seq 50); do
    first=$(ps -o pid=,comm= --ppid "$1" | awk '$2 != "service" && $2 != "functions" { print $1 }')
    sleep 0.1
    comm -12 <(echo "$first" | sort) <(ps -o pid=,comm= --ppid "$1" |
      awk '$2 != "service" && $2 != "functions" { print $1 }' | sort) | grep . && return 0
  done
  return 1
}

# --- 100 services that hang: two walks, the second once the statuses went
# stale; the probes alive, sampled throughout.
listing=
for s in h1 h2 h3 h4; do for v in $(seq -w 25); do listing+="$s s$v\n"; done; done
kit_listing "$listing"
kit_service '*' hang
for s in h1 h2 h3 h4; do kit_service $s exit 0; done
kit_clock
snmpd_start "$B" /tmp/agent.sh
: > /tmp/samples
while :; do kit_probes >> /tmp/samples; sleep 0.02; done &
sampler=$!
for w in 1 2; do
  snmp snmpbulkwalk -Cr25 -t 60 "$SNMPD_PEER" "$B" > /tmp/walk || true
  got=$(grep -c "^$B\.2\.1\.4\..* = INTEGER: 2$" /tmp/walk || true)
  [ "$got" = 100 ] && pass "100 hung services, walk $w: all read 2" || fail "100 hung services, walk $w: $got read 2"
  kit_clock_advance 31000
done
kill "$sampler" && wait "$sampler" 2> /dev/null || true
most=$(sort -n /tmp/samples | tail -n 1)
[ "$most" -le 16 ] && pass "100 hung services: at most $most probes at once" ||
  fail "100 hung services: $most probes at once, more than 16"
snmpd_stop
gone || clean
echo "(${SECONDS} s)"

# --- Probes whose `service` started grandchildren in its process group (one
# asleep, one burning CPU) and hangs; then the agent's whole process group
# gets SIGTERM (Ctrl-C style), or its guard is killed and then the agent.
kit_listing 'a s1\na s2\na s3\nb s1\nb s2\n'
kit_service_reset
kit_service '*' spawn hang
for how in group-TERM guard-KILL-then-KILL guard-KILL-then-end; do
  kit_log_reset
  start_agent "$agent" setsid  # its own process group, as under a terminal
  printf 'getnext\n%s.1.1.2.2\n' "$B" >&7
  until=$((SECONDS + 10))
  while [ $SECONDS -lt $until ] && [ "$(kit_alive grandchild | wc -l)" -lt 2 ]; do sleep 0.05; done
  started=$(kit_alive grandchild | wc -l)
  guard=$(guard_of "$agent_pid" | head -n 1) || true
  case $how in
    group-TERM) kill -TERM -- -"$agent_pid" ;;
    guard-KILL-*)
      kill -KILL "$guard" || fail "$how: no guard found beside the agent"
      sleep 1  # time to notice
      ;;
  esac
  case $how in
    *-KILL) kill -KILL "$agent_pid" ;;
    *-end) exec 7>&- ;;
  esac
  for _ in $(seq 400); do agent_ended && break; sleep 0.05; done
  agent_ended || { fail "$how: the agent runs on"; kill -KILL "$agent_pid"; }
  wait "$agent_pid" 2> /dev/null || true
  exec 7>&- || true
  if [ "$started" -ge 2 ] && gone; then
    pass "$how: nothing left of $(kit_pids service | wc -l) probes and $(kit_pids grandchild | wc -l) grandchildren"
  else
    fail "$how: $started grandchildren had started; left: $(left | paste -sd' ')"
    clean
  fi
done

echo "(${SECONDS} s)"

# --- The guard stopped during a walk of 312 probes of 0.1 s; the agent ends,
# other processes (each leading its own group, as a daemon does) take the
# probes' pids, the guard goes on: none of them is signalled.
if ! echo 1000 > /proc/sys/kernel/ns_last_pid 2> /dev/null; then
  echo "skip: ns_last_pid cannot be set here"
  finish
fi
listing=
for s in $(seq -w 12); do for v in $(seq -w 25); do listing+="g$s s$v\n"; done; done
kit_listing "$listing"
kit_service_reset
kit_service '*' sleep 0.1
kit_log_reset
kit_clock
snmpd_start "$B" /tmp/agent.sh
snmp snmpget "$SNMPD_PEER" "$B.1.1.1.1" > /dev/null  # starts the agent
status_agent=$(pgrep -P "$SNMPD_PID" | head -n 1)
guard=$(guard_of "$status_agent" | head -n 1) || { fail "no guard found beside the agent"; finish; }
kill -STOP "$guard"
snmp snmpbulkwalk -Cr25 -t 60 "$SNMPD_PEER" "$B" > /tmp/walk || true
probes=$(kit_pids service)
snmpd_stop
for _ in $(seq 400); do [ -z "$(alive "$status_agent")" ] && break; sleep 0.05; done
[ -z "$(alive "$status_agent")" ] || fail "the agent runs on with its guard stopped"
for _ in $(seq 200); do pgrep -x service > /dev/null || break; sleep 0.05; done
strangers=()
for pid in $probes; do
  [ -e "/proc/$pid" ] && continue
  echo $((pid - 1)) > /proc/sys/kernel/ns_last_pid
  setsid sleep 60 &
  disown
  [ $! = "$pid" ] && strangers+=("$pid")
done
kit_on_exit "kill ${strangers[*]} 2> /dev/null"
kill -CONT "$guard" || fail "the stopped guard $guard has gone (it was killed)"
for _ in $(seq 200); do [ -z "$(alive "$guard")" ] && break; sleep 0.05; done
sleep 0.5
# shellcheck disable=SC2207
killed=($(for pid in "${strangers[@]}"; do [ -n "$(alive "$pid")" ] || echo "$pid"; done))
if [ ${#strangers[@]} -ge 100 ] && [ ${#killed[@]} = 0 ]; then
  pass "stopped guard: none of ${#strangers[@]} processes on the pids of $(echo "$probes" | wc -w) probes signalled"
else
  fail "stopped guard: ${#killed[@]} of ${#strangers[@]} processes on the probes' pids killed (${killed[*]:0:10})"
fi
[ -z "$(alive "$guard")" ] || fail "the guard runs on after the agent ended"
finish
