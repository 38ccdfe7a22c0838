#!/usr/bin/env bash
# The agent's children under stress, with real processes: never more than 16
# probes at once, also over 100 hung services; and nothing a probe starts
# outlives the agent, in the probe's process group, in a group of its own
# (job control) or in a session of its own, whether the probe still runs or
# has gone: at the end of input, at SIGKILL of the process snmpd started, at
# SIGKILL of that process's other half (its child that is not a probe), which
# then ends too, and at SIGTERM to the whole process group.
# guard-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
export KIT_PIDNS=1  # kit_probes and the leftovers count every process seen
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
# left: what probes started that still runs: the stand-in runs, and the
# sleeps of the probes that leave their process group (below).
left() {
  kit_alive service
  kit_alive grandchild
  # shellcheck disable=SC2046
  alive $(pgrep -f '^sleep 100[2-7]$')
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
# other_half PID: the agent's child that is neither a probe nor the lister,
# and stays (a child about to become a probe has the agent's name a moment).
other_half() {
  local first _
  for _ in $(seq 50); do
    first=$(ps -o pid=,comm= --ppid "$1" | awk '$2 != "service" && $2 != "functions" && $2 != "sleep" { print $1 }')
    sleep 0.1
    comm -12 <(echo "$first" | sort) <(ps -o pid=,comm= --ppid "$1" |
      awk '$2 != "service" && $2 != "functions" && $2 != "sleep" { print $1 }' | sort) | grep . && return 0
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


# --- Probes that leave their process group, and one that stays in it:
# esc/a starts `setsid sleep 1002` (a session of its own) and exits once that
# runs; esc/b, under job control, starts `sleep 1003` (a group of its own),
# then hangs as `sleep 1004`; grp/s1 starts `sleep 1005` and `sleep 1006` in
# its group and hangs as `sleep 1007`. All of them sleep, so that nothing
# the machine runs besides makes the agent give their CPUs back. The agent
# runs in a process group of its own, as under a terminal.
kit_listing 'esc a\nesc b\ngrp s1\n'
kit_service_reset
kit_service '*' hang
kit_service esc exit 0
kit_service grp exit 0
mkdir -p "$KIT_STANDIN/real"
mv "$KIT_STANDIN/bin/service" "$KIT_STANDIN/real/service"
cat > "$KIT_STANDIN/bin/service" << EOF
#!/bin/bash
case "\$1/\$3" in
  esc/a)
    setsid sleep 1002 < /dev/null > /dev/null 2>&1 &
    for _ in \$(seq 200); do  # until it leads its session: then exit
      read -ra f < /proc/\$!/stat && [ "\${f[5]}" = \$! ] && break
      sleep 0.01
    done
    exit 0 ;;
  esc/b) set -m; sleep 1003 < /dev/null > /dev/null 2>&1 & set +m; exec sleep 1004 ;;
  grp/s1) sleep 1005 & sleep 1006 & exec sleep 1007 ;;
esac
exec $KIT_STANDIN/real/service "\$@"
EOF
chmod 755 "$KIT_STANDIN/bin/service"
# escaped: how many of the six sleeps run now.
escaped() {
  # shellcheck disable=SC2046
  alive $(pgrep -f '^sleep 100[2-7]$') | wc -l
}
for how in end P-KILL other-KILL group-TERM; do
  kit_log_reset
  start_agent "$agent" setsid
  printf 'getnext\n%s.1.1.2.2\n' "$B" >&7  # a stale status: every probe starts
  until=$((SECONDS + 10))
  while [ $SECONDS -lt $until ] && [ "$(escaped)" -lt 6 ]; do sleep 0.05; done
  started=$(escaped)
  case $how in
    end) exec 7>&- ;;
    P-KILL) kill -KILL "$agent_pid" ;;
    other-KILL)
      half=$(other_half "$agent_pid" | head -n 1) || true
      if [ -n "$half" ]; then kill -KILL "$half"; else fail "$how: the agent has no other half"; fi
      ;;
    group-TERM) kill -TERM -- -"$agent_pid" ;;
  esac
  for _ in $(seq 200); do agent_ended && break; sleep 0.05; done
  if agent_ended; then pass "$how: the agent ends"; else
    fail "$how: the agent runs on 10 s later"
    kill -KILL "$agent_pid"
  fi
  wait "$agent_pid" 2> /dev/null || true
  exec 7>&- || true
  if [ "$started" -ge 6 ] && gone; then
    pass "$how: nothing left of $(kit_pids service | wc -l) probes, the sleeps in another session and group, and those in the probe's group"
  else
    fail "$how: $started of 6 had started; left: $(for p in $(left); do tr '\0' ' ' < "/proc/$p/cmdline"; echo; done | paste -sd,)"
    clean
  fi
done
finish
