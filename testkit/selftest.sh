#!/usr/bin/env bash
# The kit itself: each stand-in action as a test would set it, the run log,
# the version file, /dev/lcd and snmpd answering.
set -euo pipefail
. "$(dirname "$0")/kit.sh"

# run_service KEY...: runs `service` as the agent does; prints its exit
# status ("signal N" when killed).
run_service() {
  local st=0
  timeout -s KILL 5 service "$1" status ${2:+"$2"} > /dev/null 2>&1 || st=$?
  if [ $st -gt 128 ]; then echo "signal $((st - 128))"; else echo "$st"; fi
}

kit_listing 'net dns\nweb\n'
kit_service '*' exit 7
kit_service net exit 0
kit_service net/dns exit 3
kit_service web signal 15
kit_service a sleep 0.3 1
kit_service b burn 0.2 2
kit_service c hang
kit_service d hash  # ("d" + "status" = 100 + 676) % 4
kit_service web2 exit 5
kit_service web2 exit 6
kit_service e sleepburn 0.1 0.1 4
kit_service f tree 3 exit 5
kit_service g threads 2 0.1 3
# key, service, want
while read -r key svc want; do
  [ "$svc" = - ] && svc=
  got=$(run_service "$key" "$svc")
  [ "$got" = "$want" ] && pass "service $key $svc: $want" || fail "service $key $svc: $got, want $want"
done <<'T'
net - 0
net dns 3
net ntp 7
web - signal 15
a - 1
b - 2
c - signal 9
d - 0
web2 - 6
e - 4
f - 5
g - 3
T
# The log: one run per call above, in order; times and signals recorded.
[ "$(kit_calls service | head -3)" = $'net status\nnet status dns\nnet status ntp' ] &&
  pass "calls in order" || fail "calls: $(kit_calls service | head -3)"
pid=$(kit_pids service | sed -n 5p)  # a: sleep 0.3
took=$(($(kit_run "$pid" end) - $(kit_run "$pid" start)))
[ "$took" -ge 300 ] && [ "$took" -lt 3000 ] && pass "sleep logged as $took ms" || fail "sleep took $took ms"
pid=$(kit_pids service | sed -n 7p)  # c: hang, killed
[ -z "$(kit_run "$pid" end)" ] && pass "a killed run has no end" || fail "killed run has an end"
[ "$(kit_run "$pid" sigign)" = 0000000000000000 ] && [ "$(kit_run "$pid" sigblk)" = 0000000000000000 ] &&
  pass "signal dispositions logged" || fail "sigign $(kit_run "$pid" sigign) sigblk $(kit_run "$pid" sigblk)"
(trap "" PIPE; service net status > /dev/null 2>&1)
pid=$(kit_pids service | tail -n 1)
[ "$(kit_run "$pid" sigign)" = 0000000000001000 ] && pass "an ignored SIGPIPE shows" ||
  fail "sigign with SIGPIPE ignored: $(kit_run "$pid" sigign)"
[ "$(kit_now)" -ge "$(kit_run "$pid" end)" ] && pass "kit_now on the log's clock" || fail "kit_now"

# tree: N sleeping children and one doing the work; threads: N more threads.
kit_service f tree 3 sleep 1
kit_service g threads 2 1
service f status > /dev/null 2>&1 &
tree_pid=$!
service g status > /dev/null 2>&1 &
threads_pid=$!
sleep 0.5
kids=$(pgrep -c -P $tree_pid || true) tasks=$(ls /proc/$threads_pid/task | wc -l)
[ "$kids" = 4 ] && pass "tree 3: four children" || fail "tree 3: $kids children"
[ "$tasks" = 3 ] && pass "threads 2: three threads" || fail "threads 2: $tasks threads"
wait $tree_pid $threads_pid

# lock: one run at a time holds it; spawn: two grandchildren in the group.
kit_service l1 lock sleep 0.3 1
kit_service l2 lock sleep 0.3 1
run_service l1 > /dev/null & run_service l2 > /dev/null
wait
ends=$(for pid in $(kit_pids service | tail -n 2); do kit_run "$pid" end; done | sort -n | paste -sd' ')
[ $((${ends#* } - ${ends% *})) -ge 300 ] && pass "lock: one holder at a time" || fail "lock: ends $ends"
kit_service f spawn hang
setsid service f status > /dev/null 2>&1 &
kit_on_exit "kill -KILL -- -$! 2> /dev/null"
for _ in $(seq 100); do [ "$(kit_alive grandchild | wc -l)" = 2 ] && break; sleep 0.05; done
pid=$(kit_pids service | tail -n 1)
kids=$(kit_alive grandchild | paste -sd' ')
[ -n "$kids" ] && [ "$(ps -o pgid= -p "${kids// /,}" | tr -d ' ' | sort -u)" = "$pid" ] &&
  pass "spawn: two grandchildren in the probe's group" || fail "spawn: grandchildren '$kids' of $pid"
kill -KILL -- "-$pid"
for _ in $(seq 100); do [ -z "$(kit_alive grandchild)" ] && break; sleep 0.05; done
[ -z "$(kit_alive grandchild)" ] && pass "spawn: the group's end is theirs" || fail "spawn: left $(kit_alive grandchild)"

# The fake clock: the monotonic clocks move on by an offset, the wall clock
# reads what it is set to; the stand-ins' log keeps the real clock.
near() { [ $(($1 - $2)) -ge -2000 ] && [ $(($1 - $2)) -le 2000 ]; }
kit_clock 20000
read -r mono boot wall <<< "$(kit_with_clock "$KIT_BIN/standin" clocks)"
near "$mono" "$(kit_now)" && [ "$wall" = 20000 ] && pass "kit_clock 20000: the wall clock reads it" ||
  fail "kit_clock 20000: $mono $boot $wall (now $(kit_now))"
kit_clock_advance 600001
read -r mono2 boot2 wall <<< "$(kit_with_clock "$KIT_BIN/standin" clocks)"
near $((mono2 - mono)) 600001 && near $((boot2 - boot)) 600001 && [ "$wall" = 620001 ] &&
  pass "kit_clock_advance: monotonic, boot and wall clocks move on" ||
  fail "kit_clock_advance: $mono2 $boot2 $wall after $mono $boot"
kit_wall_clock real
read -r mono3 boot3 wall <<< "$(kit_with_clock "$KIT_BIN/standin" clocks)"
near "$wall" "$(date +%s%3N)" && near $((mono3 - mono)) 600001 && pass "kit_wall_clock real" ||
  fail "kit_wall_clock real: $mono3 $wall"
t0=$(kit_now)
kit_with_clock service net status > /dev/null 2>&1
start=$(kit_run "$(kit_pids service | tail -n 1)" start)
[ "$t0" -le "$start" ] && [ "$start" -le "$(kit_now)" ] && pass "the log keeps the real clock" ||
  fail "the log's clock moved: $start, not from $t0 to now"
kit_clock

# The lister: output and action.
kit_lister exit 4
st=0; out=$(/etc/init.d/functions --list_sections 2> /dev/null) || st=$?
[ "$st" = 4 ] && [ "$out" = $'net dns\nweb' ] && pass "lister exit 4" || fail "lister: $st '$out'"
kit_lister exit 0

kit_version 'A: b\n'
[ "$(cat /usr/share/factory/version)" = "A: b" ] && pass "version file" || fail "version file"
kit_lcd fifo
[ -p /dev/lcd ] && [ -c /dev/null ] && pass "/dev/lcd a FIFO, /dev/null still there" || fail "/dev"
# A writer that does not wait for a reader (as lcd-tee) finds the kit's.
kit_lcd_reader "$KIT/panel"
timeout 5 dd of=/dev/lcd oflag=nonblock status=none <<<"panel" || true
kit_lcd_reader_end
[ "$(cat "$KIT/panel")" = panel ] && pass "kit_lcd_reader" || fail "kit_lcd_reader: '$(cat "$KIT/panel")'"

snmpd_start
got=$(snmp snmpget "$SNMPD_PEER" .1.3.6.1.2.1.1.3.0) && pass "snmpd answers" || fail "snmpd: $got"
finish
