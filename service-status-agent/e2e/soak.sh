#!/usr/bin/env bash
# A long run of the status agent: soak.sh AGENT REQUESTS STEPS [valgrind]
# Mixed requests with resident memory, open descriptors and children
# watched; the agent's monotonic clock is the test's own, so the steps drive
# the table through renewals and reloads. With "valgrind" the agent runs under
# valgrind --leak-check=full, and any error or lost block fails the test;
# otherwise every child's open descriptors are checked afterwards.
set -euo pipefail
agent=$(realpath "$1") requests=$2 steps=$3 mode=${4:-plain}
source "$(dirname "$0")/../../testkit/kit.sh"

soak_command "$agent" "$mode"

kit_listing '\nnet\nnet dns\nnet ntp\nweb\nsys cron\nsys ssh\nsys syslog\nsys udev\nnet snmp\n'
[ "$mode" = valgrind ] && kit_log off
kit_clock
"$KIT_BIN/soak" --kind status --requests "$requests" --steps "$steps" --clock "$KIT_CLOCK" \
  "${judge[@]}" -- "${KIT_WITH_CLOCK[@]}" "${run[@]}" 2>/tmp/err && status=0 || status=$?
cat /tmp/err
[ $status = 0 ] || fail "soak"
[ -s /tmp/err ] && fail "something was written to standard error"

if [ "$mode" = valgrind ]; then
  # This valgrind does not know pidfd_open; the agent then waits for its
  # children the other way. Those notes are not findings.
  sed -i '/unhandled amd64-linux syscall: 434/,/valgrind.org\/support\/bug_reports/d' /tmp/valgrind.log
  if [ -s /tmp/valgrind.log ]; then fail "valgrind"; cat /tmp/valgrind.log; else pass "valgrind: no errors, no leaks"; fi
  finish
  exit 0  # no run log under valgrind
fi

# Every child saw /dev/null on 0 and 2, /dev/null or the capture pipe on 1,
# and nothing else.
listers=$(kit_pids lister | wc -l) probes=$(kit_pids service | wc -l) bad=0
for pid in $(kit_pids lister) $(kit_pids service); do
  mapfile -t held <"$KIT_STANDIN/fds.$pid"
  ok=1
  [ ${#held[@]} = 3 ] || ok=0
  for l in "${held[@]}"; do
    case "$l" in "0 /dev/null" | "1 /dev/null" | "2 /dev/null" | "1 pipe:"*) ;; *) ok=0 ;; esac
  done
  if [ "$ok" = 0 ]; then
    [ $bad -lt 3 ] && { echo "child $pid ($(kit_run "$pid" role)) holds:"; printf '  %s\n' "${held[@]}"; }
    bad=$((bad + 1))
  fi
done
echo "children: $listers section listers, $probes status probes"
[ $bad = 0 ] && pass "children hold descriptors 0, 1 and 2 only" || fail "$bad children hold other descriptors"
# The tables load at start and at every tenth step (the start-up load counts
# as the first request's).
want=$((1 + (steps - 1) / 10))
[ "$listers" = $want ] && pass "$listers table loads" || fail "$listers table loads, $want expected"
finish
