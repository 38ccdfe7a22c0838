#!/usr/bin/env bash
# Nothing a probe started outlives the agent, however the agent ends: end of
# input, SIGKILL, SIGTERM, SIGINT or SIGHUP while probes run whose `service`
# has started grandchildren (one asleep, one burning CPU) in its process
# group. Nor does what a probe leaves behind outlive the probe.
set -euo pipefail
agent=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
B=.1.3.6.1.4.1.61492.4.2.1.2

# left PIDS...: the stand-in runs (probes and their grandchildren) and PIDS
# that still run.
left() {
  local pid
  kit_alive service
  kit_alive grandchild
  for pid in "$@"; do
    if kill -0 "$pid" 2> /dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2> /dev/null; then
      echo "$pid"
    fi
  done
}
# gone PIDS...: waits up to 10 s (a probe's bound and more) until left
# PIDS... is empty. The bound is time, not tries: on a loaded machine each
# look takes long, and the grandchildren end by themselves after 60 s.
gone() {
  local until=$((SECONDS + 10))
  while [ $SECONDS -lt $until ]; do
    [ -z "$(left "$@")" ] && return 0
    sleep 0.05
  done
  [ -z "$(left "$@")" ]
}

# shellcheck disable=SC2016
kit_on_exit 'kill -KILL $(left) 2> /dev/null'

kit_listing 'a s1\na s2\na s3\nb s1\nb s2\n'
kit_service '*' spawn hang
# A getnext answered by the status of section a: the agent waits for its
# probe, which hangs with its grandchildren, and reads ahead behind it.
# Read-ahead admits about one busy probe per CPU (the burning grandchild
# keeps its probe busy): a's family and one more on two CPUs.
want=4
[ "$(nproc)" -ge 2 ] || want=2
for how in end KILL TERM INT HUP; do
  kit_log_reset
  # A background job of a script starts with SIGINT ignored; snmpd's children do not.
  start_agent "$agent" env --default-signal=INT
  printf 'getnext\n%s.1.1.2.2\n' "$B" >&7
  # The most seen at once: they live only until their probe's bound, and
  # on a loaded machine one look may take long.
  most=0 until=$((SECONDS + 10))
  while [ $SECONDS -lt $until ]; do
    n=$(kit_alive grandchild | wc -l)
    [ "$n" -le "$most" ] || most=$n
    [ "$most" -ge $want ] && break
    sleep 0.05
  done
  kids=$(pgrep -P "$agent_pid" | paste -sd" " || true)  # the agent's worker
  if [ "$how" = end ]; then
    stop_agent  # the request is answered first, when a's probe overruns
    [ "$(cat /tmp/out)" = "$B.1.1.3.1"$'\n'integer$'\n'2 ] && pass "end: the request answered" ||
      fail "end: answered '$(cat /tmp/out)'"
  else
    kill -"$how" "$agent_pid"
    for _ in $(seq 100); do agent_ended && break; sleep 0.05; done
    agent_ended || { fail "$how: the agent runs on"; kill -KILL "$agent_pid"; }
    st=0
    wait "$agent_pid" 2> /dev/null || st=$?
    exec 7>&-
    [ $st = $((128 + $(kill -l "$how"))) ] || fail "$how: the agent ended with status $st"
  fi
  # shellcheck disable=SC2086
  if [ "$most" -ge $want ] && gone $kids; then
    pass "$how: nothing left of $(kit_pids service | wc -l) probes, $(kit_pids grandchild | wc -l) grandchildren (up to $most at once) and the agent's children"
  else
    # shellcheck disable=SC2086
    fail "$how: up to $most grandchildren ran at once; left: $(left $kids | paste -sd' ')"
    ps -o pid,ppid,pgid,stat,comm -p "$(left $kids | paste -sd,)" 2> /dev/null || true
    # shellcheck disable=SC2046,SC2086
    kill -KILL $(left $kids) 2> /dev/null || true  # so that the next case starts clean
  fi
done

# A probe that exits leaving grandchildren in its group: they end with it.
kit_service_reset
kit_service '*' spawn sleep 0.5
kit_log_reset
start_agent "$agent"
ask "a probe that leaves grandchildren: its status" "get
$B.1.1.3.1
" "$B.1.1.3.1
integer
1
"
n=$(kit_pids grandchild | wc -l)
[ "$n" = 2 ] && gone && pass "the grandchildren a probe leaves end with it" ||
  fail "of $n grandchildren left by a probe, $(left | paste -sd' ') still run"
# shellcheck disable=SC2046
kill -KILL $(left) 2> /dev/null || true
stop_agent
finish
