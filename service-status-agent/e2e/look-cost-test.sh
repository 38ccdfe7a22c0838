#!/usr/bin/env bash
# Watching the probes costs the agent next to nothing: a walk through snmpd
# whose 16 probes each hold a tree of 64 processes for about 3.5 s, on every
# CPU and with everything on one: the agent's own CPU time (every process of
# the agent's program: the one snmpd started and its other half) stays below
# 5 % of the walk's time, and every service reads 1. CPU time, not wall
# time, is what is bounded, so a loaded machine does not fail it.
# look-cost-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
export KIT_PIDNS=1  # every process seen is this test's
. "$(dirname "$0")/../../testkit/kit.sh"
B=$STATUS_OID

cpus=$(taskset -pc $$ | sed 's/.*: //')
one=${cpus%%[,-]*}
services=
for i in $(seq -w 16); do services+="apps s$i\n"; done
kit_listing "$services"
kit_service '*' tree 62 sleep 3.5 0  # the probe, 62 children and the sleep
kit_service apps exit 0
printf '#!/bin/sh\nexec %s %s\n' "${KIT_WITH_CLOCK[*]}" "$agent" > /tmp/agent.sh
chmod +x /tmp/agent.sh
tick_ms=$((1000 / $(getconf CLK_TCK)))
prog=$(basename "$agent" | cut -c 1-15)

# agent_cpu_ms PID...: the CPU time (user and system) those processes used.
agent_cpu_ms() {
  local pid stat sum=0 f
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat") || { echo -1; return; }
    read -ra f <<< "${stat##*) }"
    sum=$((sum + f[11] + f[12]))
  done
  echo $((sum * tick_ms))
}

pins=(all one)
[ "$(nproc)" -ge 2 ] || pins=(one)
for pin in "${pins[@]}"; do
  kit_clock
  [ "$pin" = one ] && taskset -pc "$one" $$ > /dev/null  # snmpd, the agent, its probes
  snmpd_start "$B" /tmp/agent.sh
  taskset -pc "$cpus" $$ > /dev/null
  snmp snmpget "$SNMPD_PEER" "$B.1.1.2.1" > /dev/null  # starts the agent: no probe
  sleep 0.5
  # shellcheck disable=SC2207
  pids=($(pgrep -x "$prog"))
  before=$(agent_cpu_ms "${pids[@]}")
  t0=$(kit_now)
  snmp snmpbulkwalk -Cr25 -t 60 "$SNMPD_PEER" "$B" > /tmp/walk || true
  walk_ms=$(($(kit_now) - t0))
  after=$(agent_cpu_ms "${pids[@]}")
  used=$((after - before))
  got=$(grep "^$B\.2\.1\.4\." /tmp/walk | sed 's/.*INTEGER: //' | paste -sd '')
  if [ ${#pids[@]} -ge 1 ] && [ "$before" -ge 0 ] && [ "$after" -ge 0 ] && [ $((used * 20)) -lt "$walk_ms" ] &&
    [ "$got" = 1111111111111111 ]; then
    pass "64-process trees, CPUs: $pin: the agent used $used ms of CPU in a walk of $walk_ms ms; all read 1"
  else
    fail "64-process trees, CPUs: $pin: the agent (${#pids[@]} processes) used $used ms of CPU in a walk of $walk_ms ms (5 %: $((walk_ms / 20))); read '$got'"
  fi
  snmpd_stop
  for _ in $(seq 200); do pgrep -x service > /dev/null || break; sleep 0.05; done
done
finish
