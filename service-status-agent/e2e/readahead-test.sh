#!/usr/bin/env bash
# Probes run concurrently: a walk through snmpd waits on no chain of probes
# (sleeping, hanging and CPU-burning `service` stand-ins), each cell is probed
# once, a known-hung service reads 2 at once on the next walk; probes start
# with default signals although the agent runs with some ignored; no probe
# outlives the agent, whether its input ends or it is killed; and no request
# line, however long, ends either agent through allocation failure.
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

walk() {
  local t0
  t0=$(kit_now)
  snmp snmpbulkwalk -Cr25 "$SNMPD_PEER" "$STATUS_OID" > /tmp/walk
  echo $(($(kit_now) - t0))
}
statuses() { grep -E "$STATUS_OID\.(1\.1\.3|2\.1\.4)\." /tmp/walk | sed 's/.*INTEGER: //' | paste -sd' '; }

took=$(walk)
# Sequentially: 6 x 0.4 s + 0.2 s of CPU + the 5 s bound of the hung one.
[ "$(statuses)" = "1 1 1 1 1 1 2 1" ] && pass "cold walk answers" || fail "cold walk answers: $(statuses)"
[ "$took" -lt 7000 ] && pass "cold walk waits on no chain ($took ms)" || fail "cold walk took $took ms"
dup=$(kit_calls service | sort | uniq -d)
[ -z "$dup" ] && [ "$(kit_calls service | wc -l)" = 8 ] && pass "each cell probed once" ||
  fail "probes: $(kit_calls service | paste -sd,)"
bad=0
for pid in $(kit_pids service); do
  [ "$(kit_run "$pid" sigign)" = 0000000000000000 ] && [ "$(kit_run "$pid" sigblk)" = 0000000000000000 ] ||
    bad=$((bad + 1))
done
[ $bad = 0 ] && pass "probes start with default signals, none blocked" || fail "$bad probes inherited signals"

# 31 s later every cell is stale again; the known-hung one reads 2 at once.
kit_clock_advance 31000
took=$(walk)
[ "$(statuses)" = "1 1 1 1 1 1 2 1" ] && pass "second walk answers" || fail "second walk answers: $(statuses)"
[ "$took" -lt 2500 ] && pass "second walk does not wait for the hung service ($took ms)" ||
  fail "second walk took $took ms"
snmpd_stop
for _ in $(seq 250); do [ -z "$(kit_alive service)" ] && break; sleep 0.02; done
[ -z "$(kit_alive service)" ] && pass "snmpd gone: no probe left" || fail "probes left: $(kit_alive service)"

# --- End of input, and SIGKILL, while probes run: the answered cell (the
# status of section a) is quick, the read-ahead behind it hangs.
kit_service_reset
kit_service '*' hang
kit_service a exit 0
oid=$STATUS_OID.1.1.2.2
start_agent "$status_agent"
printf 'getnext\n%s\n' "$oid" >&7
for _ in $(seq 250); do [ "$(kit_alive service | wc -l)" -ge 2 ] && break; sleep 0.02; done
t0=$(kit_now)
stop_agent
[ -z "$(kit_alive service)" ] && pass "end of input: every probe killed and reaped" ||
  fail "end of input left $(kit_alive service)"
[ $(($(kit_now) - t0)) -lt 3000 ] && pass "end of input: no wait for the probes" || fail "exit took long"

start_agent "$status_agent"
printf 'getnext\n%s\n' "$oid" >&7
for _ in $(seq 250); do [ "$(kit_alive service | wc -l)" -ge 2 ] && break; sleep 0.02; done
running=$(kit_alive service | wc -l)
kill -9 "$agent_pid"
wait "$agent_pid" 2> /dev/null || true
exec 7>&-
for _ in $(seq 250); do [ -z "$(kit_alive service)" ] && break; sleep 0.02; done
[ "$running" -ge 2 ] && [ -z "$(kit_alive service)" ] && pass "a killed agent leaves no probe ($running ran)" ||
  fail "a killed agent left $(kit_alive service) of $running"

# --- A request line of 1 GiB without a line feed, in little address space
# (a sanitizer build needs a vast one, so it runs without the limit).
kit_version 'Product: LB-2\n'
for agent in "$status_agent" "$version_agent"; do
  status=0 limit=200000
  grep -q __asan_init "$agent" && limit=unlimited
  { head -c 1073741824 /dev/zero | tr '\0' 7; printf '\nPING\n'; } |
    (ulimit -v $limit && "$agent" > /tmp/out 2> /tmp/err) || status=$?
  [ $status = 0 ] && [ "$(cat /tmp/out)" = $'NONE\nPONG' ] && [ ! -s /tmp/err ] &&
    pass "$(basename "$agent"): 1 GiB line answered NONE" ||
    fail "$(basename "$agent"): 1 GiB line: status $status, $(head -c 200 /tmp/out /tmp/err)"
done
finish
