#!/usr/bin/env bash
# What the agent serves never depends on its own concurrency: 16 running
# services (real `service` stand-ins that exit 0 well within the bound when
# run alone) all read 1 in a walk through snmpd, whatever their probes do
# with the CPU (burn from the start, after a sleep, deep in a process tree,
# in a second thread), on every CPU and with everything on one; and in each
# of the three walks after a round in which every probe overran. No more
# than 16 probes run at any moment.
# probe-policy-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
export KIT_PIDNS=1  # kit_probes counts every process it sees
. "$(dirname "$0")/../../testkit/kit.sh"

cpus=$(taskset -pc $$ | sed 's/.*: //')
one=${cpus%%[,-]*}
services=
for i in $(seq -w 16); do services+="apps s$i\n"; done
kit_listing "$services"
ones=1111111111111111

# The agent as snmpd starts it, on the kit's clock.
printf '#!/bin/sh\nexec %s %s\n' "${KIT_WITH_CLOCK[*]}" "$agent" > /tmp/agent.sh
chmod +x /tmp/agent.sh

# start PIN: snmpd and its agent, on CPU $one alone when PIN is "one".
start() {
  kit_clock
  kit_log_reset
  [ "$1" = one ] && taskset -pc "$one" $$ > /dev/null  # snmpd, the agent, its probes
  snmpd_start "$STATUS_OID" /tmp/agent.sh
  taskset -pc "$cpus" $$ > /dev/null
}
# stop: snmpd and its agent end; waits (10 s at most) until no probe runs.
stop() {
  local _
  snmpd_stop
  for _ in $(seq 200); do [ "$(kit_probes)" = 0 ] && return 0; sleep 0.05; done
}
# The most probes alive at once, sampled in the background meanwhile.
sample_start() {
  : > /tmp/samples
  while :; do kit_probes >> /tmp/samples; sleep 0.02; done &
  sampler=$!
}
sample_stop() {
  kill "$sampler" && wait "$sampler" 2> /dev/null || true
  sort -n /tmp/samples | tail -n 1
}
# walk: one scrape as an exporter makes it; sets got (the service statuses,
# one digit each), walk_ms and most (probes at once).
walk() {
  local t0
  sample_start
  t0=$(kit_now)
  snmp snmpbulkwalk -Cr25 -t 60 "$SNMPD_PEER" "$STATUS_OID" > /tmp/walk || true
  walk_ms=$(($(kit_now) - t0))
  most=$(sample_stop)
  got=$(grep "^$STATUS_OID\.2\.1\.4\." /tmp/walk | sed 's/.*INTEGER: //' | paste -sd '')
}
# judge NAME GOT WANT: the statuses and the probes at once.
judge() {
  if [ "$2" = "$3" ] && [ "$most" -le 16 ]; then
    pass "$1: reads $2 ($walk_ms ms, up to $most probes at once)"
  else
    fail "$1: reads '$2', not $3 ($walk_ms ms, up to $most probes at once, at most 16)"
  fi
}

# --- Probe kinds, each in a fresh agent. The CPU time per probe is chosen so
# that all 16 burning at once would take longer than the 5 s bound: 11.2 s
# of CPU on two CPUs, 8 s on one (a tree is slow to start there, so fewer
# of them overlap).
pins=(all one)
[ "$(nproc)" -ge 2 ] || pins=(one)
for pin in "${pins[@]}"; do
  c=0.7
  [ "$pin" = one ] && c=0.5
  while read -r kind action; do
    kit_service_reset
    # shellcheck disable=SC2086 # the action is words
    kit_service '*' ${action//C/$c}
    kit_service apps exit 0
    start "$pin"
    walk
    judge "$kind, CPUs: $pin" "$got" $ones
    stop
  done << 'EOF'
burn-from-start burn C
sleep-then-burn sleepburn 0.5 C
deep-tree tree 20 burn C
second-thread threads 1 C
EOF
done

# --- A round in which every probe overran (they sleep 6 s; the bound is
# 5 s), then the probes burn 0.3 s of CPU and exit 0: walks 2 to 4, each
# once the statuses went stale, read 1 throughout.
kit_service_reset
kit_service '*' sleep 6
kit_service apps exit 0
start all
walk
judge "slow round: walk 1" "$got" 2222222222222222
for _ in $(seq 200); do [ "$(kit_probes)" = 0 ] && break; sleep 0.05; done  # the sleeps are over
kit_service '*' burn 0.3
for w in 2 3 4; do
  kit_clock_advance 31000
  walk
  judge "after the slow round: walk $w" "$got" $ones
  for _ in $(seq 200); do [ "$(kit_probes)" = 0 ] && break; sleep 0.05; done
done
stop
finish
