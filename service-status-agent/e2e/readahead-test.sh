#!/usr/bin/env bash
# Probes run concurrently: a walk through snmpd probes the stale cells behind
# the one it asks for while it goes on (sleeping, hanging and CPU-burning
# `service` stand-ins), each cell is probed once, a known-hung service reads
# 2 without the walk waiting for its new probe; probes start with default
# signals although the agent runs with some ignored; on one CPU, probes that
# share a lock all read 1 (none is kept from finishing); no request line,
# however long, ends either agent through allocation failure.
# readahead-test.sh STATUS_AGENT VERSION_AGENT
set -euo pipefail
status_agent=$(realpath "$1") version_agent=$(realpath "$2")
. "$(dirname "$0")/../../testkit/kit.sh"

# --- Under snmpd: 2 sections of 3 services, 8 status cells.
kit_listing 'a s1\na s2\na s3\nb s1\nb s2\nb s3\n'
kit_service '*' sleep 0.4
kit_service a/s3 burn 0.2
kit_service b/s2 hang
kit_clock
# The agent as snmpd starts it, with SIGPIPE and SIGQUIT ignored (and one
# signal blocked besides), on the kit's clock.
cat > /tmp/agent.sh << EOF
#!/bin/sh
exec env --ignore-signal=PIPE,QUIT --block-signal=USR1 ${KIT_WITH_CLOCK[*]} $status_agent
EOF
chmod +x /tmp/agent.sh
snmpd_start "$STATUS_OID" /tmp/agent.sh

walk() { snmp snmpbulkwalk -Cr25 "$SNMPD_PEER" "$STATUS_OID" > /tmp/walk; }
statuses() { grep -E "$STATUS_OID\.(1\.1\.3|2\.1\.4)\." /tmp/walk | sed 's/.*INTEGER: //' | paste -sd' '; }

walk
[ "$(statuses)" = "1 1 1 1 1 1 2 1" ] && pass "cold walk answers" || fail "cold walk answers: $(statuses)"
dup=$(kit_calls service | sort | uniq -d)
[ -z "$dup" ] && [ "$(kit_calls service | wc -l)" = 8 ] && pass "each cell probed once" ||
  fail "probes: $(kit_calls service | paste -sd,)"
# Read-ahead: the probes behind the first stale cell start while it runs,
# not one after another.
first_end=$(for pid in $(kit_pids service); do kit_run "$pid" end; done | grep . | sort -n | head -n 1)
early=0
for pid in $(kit_pids service); do [ "$(kit_run "$pid" start)" -lt "$first_end" ] && early=$((early + 1)); done
[ $early -ge 4 ] && pass "cold walk: $early of 8 probes started before the first ended" ||
  fail "cold walk: only $early of 8 probes started before the first ended"
bad=0
for pid in $(kit_pids service); do
  [ "$(kit_run "$pid" sigign)" = 0000000000000000 ] && [ "$(kit_run "$pid" sigblk)" = 0000000000000000 ] ||
    bad=$((bad + 1))
done
[ $bad = 0 ] && pass "probes start with default signals, none blocked" || fail "$bad probes inherited signals"

# 31 s later every cell is stale again; the known-hung one reads 2 at once:
# the walk ends before its new probe's 5 s bound, which it would have to wait
# for otherwise.
kit_clock_advance 31000
kit_log_reset
walk
walk_end=$(kit_now)
[ "$(statuses)" = "1 1 1 1 1 1 2 1" ] && pass "second walk answers" || fail "second walk answers: $(statuses)"
[ -z "$(kit_calls service | sort | uniq -d)" ] && [ "$(kit_calls service | wc -l)" = 8 ] &&
  pass "second walk: each cell probed once" || fail "second walk probes: $(kit_calls service | paste -sd,)"
hung=
for pid in $(kit_pids service); do
  [ "$(tr '\0' ' ' < "$KIT_STANDIN/argv.$pid")" = "service b status s2 " ] && hung=$pid
done
[ -n "$hung" ] && [ -z "$(kit_run "$hung" end)" ] && [ "$walk_end" -lt $(($(kit_run "$hung" start) + 5000)) ] &&
  pass "second walk does not wait for the hung service" ||
  fail "second walk: hung probe ${hung:-none} started $(kit_run "${hung:-0}" start 2> /dev/null), walk ended $walk_end"
snmpd_stop
for _ in $(seq 250); do [ -z "$(kit_alive service)" ] && break; sleep 0.02; done
[ -z "$(kit_alive service)" ] && pass "snmpd gone: no probe left" || fail "probes left: $(kit_alive service)"

# --- One CPU; 8 services whose status takes one lock and burns 0.3 s of CPU
# holding it: no probe is kept from finishing while another waits for the
# lock, so every service reads 1.
kit_service_reset
kit_listing 'locks s1\nlocks s2\nlocks s3\nlocks s4\nlocks s5\nlocks s6\nlocks s7\nlocks s8\n'
kit_service '*' lock burn 0.3
kit_service locks exit 0
kit_log_reset
kit_clock
cpus=$(taskset -pc $$ | sed 's/.*: //')
one=${cpus%%[,-]*}
taskset -pc "$one" $$ > /dev/null  # snmpd, the agent and its probes inherit it
snmpd_start "$STATUS_OID" /tmp/agent.sh
taskset -pc "$cpus" $$ > /dev/null
snmp snmpget "$SNMPD_PEER" "$STATUS_OID.1.1.3.1" > /dev/null  # starts the agent
agent_cpus=$(taskset -pc "$(pgrep -P "$SNMPD_PID" | head -n 1)" | sed 's/.*: //')
[ "$agent_cpus" = "$one" ] || fail "the agent runs on CPUs $agent_cpus, not $one alone"
snmp snmpwalk "$SNMPD_PEER" "$STATUS_OID.2.1.4" > /tmp/walk
got=$(sed 's/.*INTEGER: //' /tmp/walk | paste -sd' ')
[ "$got" = "1 1 1 1 1 1 1 1" ] && pass "one CPU, one lock: every service reads 1" ||
  fail "one CPU, one lock: $got"
snmpd_stop

# --- A request line of 1 GiB without a line feed, in little address space
# (a sanitizer build needs a vast one, so it runs without the limit).
kit_version 'Product: LB-2\n'
# One MiB of it, sent 1024 times: translating the whole GiB took longer than
# the agents take to read it.
head -c 1048576 /dev/zero | tr '\0' 7 > /tmp/mib
mibs=()
for _ in $(seq 1024); do mibs+=(/tmp/mib); done
for agent in "$status_agent" "$version_agent"; do
  status=0 limit=200000
  grep -q __asan_init "$agent" && limit=unlimited
  { cat "${mibs[@]}"; printf '\nPING\n'; } |
    (ulimit -v $limit && "$agent" > /tmp/out 2> /tmp/err) || status=$?
  [ $status = 0 ] && [ "$(cat /tmp/out)" = $'NONE\nPONG' ] && [ ! -s /tmp/err ] &&
    pass "$(basename "$agent"): 1 GiB line answered NONE" ||
    fail "$(basename "$agent"): 1 GiB line: status $status, $(head -c 200 /tmp/out /tmp/err)"
done
finish
