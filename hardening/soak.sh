#!/usr/bin/env bash
# Long runs of an agent: soak.sh KIND AGENT SOAK FAKE_CLOCK STANDIN REQUESTS STEPS [valgrind]
# KIND is status or version. With "valgrind" the agent runs under
# valgrind --leak-check=full, and any error or lost block fails the test.
# For the status agent the clock is the test's own (a preloaded shim reads
# it from a file), children are the stand-ins, and every child's open
# descriptors are checked afterwards.
set -euo pipefail
kind=$1
agent=$(realpath "$2") soak=$(realpath "$3") fake_clock=$(realpath "$4") standin=$(realpath "$5")
requests=$6 steps=$7 mode=${8:-plain}
source "$(dirname "$0")/lib.sh"

run=("$agent") judge=()
if [ "$mode" = valgrind ]; then
  # valgrind's own memory moves; here leaks are judged by valgrind alone.
  judge=(--rss-slack-kb 1000000)
  run=(valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible
       --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99
       --log-file=/tmp/valgrind.log "$agent")
fi

if [ "$kind" = version ]; then
  overlay /usr/share
  mkdir -p /usr/share/factory
  printf 'Product: LB-2\nFirmware: 2.4.1: rc\r\nno separator\nBuild: \nSerial: 0042' \
    >/usr/share/factory/version
  "$soak" --kind version --requests "$requests" --steps "$steps" "${judge[@]}" -- "${run[@]}" 2>/tmp/err && status=0 || status=$?
else
  overlay /etc/init.d
  mkdir -p /tmp/standin/bin
  cp "$standin" /tmp/standin/bin/service
  cp "$standin" /etc/init.d/functions
  printf '\nnet\nnet dns\nnet ntp\nweb\nsys cron\nsys ssh\nsys syslog\nsys udev\nnet snmp\n' \
    >/tmp/standin/listing
  [ "$mode" = valgrind ] || : >/tmp/standin/log
  export PATH=/tmp/standin/bin:$PATH
  "$soak" --kind status --requests "$requests" --steps "$steps" --clock /tmp/clock "${judge[@]}" \
    -- env LD_PRELOAD="$fake_clock" FAKE_CLOCK_FILE=/tmp/clock "${run[@]}" 2>/tmp/err && status=0 || status=$?
fi
cat /tmp/err
[ $status = 0 ] || fail "soak"
[ -s /tmp/err ] && fail "something was written to standard error"

if [ "$mode" = valgrind ]; then
  # This valgrind does not know pidfd_open; the agent then waits for its
  # children the other way. Those notes are not findings.
  sed -i '/unhandled amd64-linux syscall: 434/,/valgrind.org\/support\/bug_reports/d' /tmp/valgrind.log
  if [ -s /tmp/valgrind.log ]; then fail "valgrind"; cat /tmp/valgrind.log; else pass "valgrind: no errors, no leaks"; fi
fi

if [ "$kind" = status ] && [ "$mode" != valgrind ]; then
  # Every child saw /dev/null on 0 and 2, /dev/null or the capture pipe on
  # 1, and nothing else.
  listers=0 probes=0 bad=0
  for f in /tmp/standin/argv.*; do
    pid=${f##*.}
    IFS= read -r -d '' first <"$f" || true
    [ "$first" = /etc/init.d/functions ] && listers=$((listers + 1)) || probes=$((probes + 1))
    mapfile -t held <"/tmp/standin/fds.$pid"
    ok=1
    [ ${#held[@]} = 3 ] || ok=0
    for l in "${held[@]}"; do
      case "$l" in "0 /dev/null" | "1 /dev/null" | "2 /dev/null" | "1 pipe:"*) ;; *) ok=0 ;; esac
    done
    if [ "$ok" = 0 ]; then
      [ $bad -lt 3 ] && { echo "child $pid ($first) holds:"; printf '  %s\n' "${held[@]}"; }
      bad=$((bad + 1))
    fi
  done
  echo "children: $listers section listers, $probes status probes"
  [ $bad = 0 ] && pass "children hold descriptors 0, 1 and 2 only" || fail "$bad children hold other descriptors"
  # The tables load at start, at the first request, and at every tenth step.
  want=$((2 + (steps - 1) / 10))
  [ $listers = $want ] && pass "$listers table loads" || fail "$listers table loads, $want expected"
fi
finish
