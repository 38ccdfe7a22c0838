#!/usr/bin/env bash
# The listing as snmpd walks it. A reload that falls due in the middle of a
# walk, with a lister that takes 4 s and prints a listing without one
# section (the rows renumber), neither makes a getnext wait for the lister
# nor lets the walk read names and statuses from two listings; soon after,
# the new listing is served. A name longer than 255 bytes is served cut to
# 255 and the rows after it are all there.
# listing-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
B=$STATUS_OID

printf '#!/bin/sh\nexec %s %s\n' "${KIT_WITH_CLOCK[*]}" "$agent" > /tmp/agent.sh
chmod +x /tmp/agent.sh

# step_walk FILE: the walk one getnext at a time, each answer a line of FILE;
# runs `at_step N COMMAND` (if set) before the N-th getnext; sets longest
# (ms, the longest getnext) and started (µs, when it began).
step_walk() {
  local oid=$B line t0 t1 n=0
  : > "$1"
  longest=0
  while :; do
    n=$((n + 1))
    [ -z "${at_step:-}" ] || [ "$n" != "${at_step%% *}" ] || eval "${at_step#* }"
    t0=${EPOCHREALTIME/./}  # no process to start: the walk's pace is snmpgetnext's
    [ $n != 1 ] || started=$t0
    line=$(snmp snmpgetnext "$SNMPD_PEER" "$oid") || break
    t1=${EPOCHREALTIME/./}
    t0=$(((t1 - t0) / 1000))
    [ $t0 -le $longest ] || longest=$t0
    oid=${line%% *}
    case $oid in "$B".*) echo "$line" >> "$1" ;; *) break ;; esac
  done
}

# --- Statuses that tell the sections apart: web reads 1, panel 0, log 2.
kit_listing 'web a\nweb b\npanel c\npanel d\nlog e\n'
kit_service web exit 0
kit_service panel exit 1
kit_service log exit 3
kit_service web/a exit 0
kit_service web/b exit 1
kit_service panel/c exit 3
kit_service panel/d exit 0
kit_service log/e exit 1
kit_clock
snmpd_start "$B" /tmp/agent.sh
step_walk /tmp/old
agent_start=$started  # snmpd started the agent for this walk: its first load
# The section web goes; the reload falls due inside the next walk, before
# its fourth getnext at the latest: the clock moves on to 1.5 s before the
# 10 minutes since the first load are up (the statuses go stale), and 1.9 s
# more there.
kit_listing 'panel c\npanel d\nlog e\n'
kit_lister sleep 4
kit_clock_advance $((600000 - (${EPOCHREALTIME/./} - agent_start) / 1000 - 1500))
at_step="4 kit_clock_advance 1900"
step_walk /tmp/during
at_step=
during_longest=$longest
sleep 7  # the lister's 4 s, and quiet moments before and after it
step_walk /tmp/after
snmpd_stop
# What a fresh agent serves of the new listing.
kit_lister exit 0
kit_clock
snmpd_start "$B" /tmp/agent.sh
step_walk /tmp/new
snmpd_stop

[ "$(wc -l < /tmp/old)" = 29 ] && [ "$(wc -l < /tmp/new)" = 18 ] ||
  fail "walks of $(wc -l < /tmp/old) and $(wc -l < /tmp/new) objects, not 29 and 18"
if cmp -s /tmp/during /tmp/old || cmp -s /tmp/during /tmp/new; then
  pass "a reload due inside a walk: the walk reads one listing ($(wc -l < /tmp/during) objects)"
else
  fail "a reload due inside a walk: the walk mixes two listings"
  diff /tmp/old /tmp/during || true
fi
[ "$during_longest" -lt 2000 ] && pass "no getnext waits for the lister (longest $during_longest ms)" ||
  fail "a getnext waited $during_longest ms, the lister takes 4000"
cmp -s /tmp/after /tmp/new && pass "the next walk reads the new listing" ||
  { fail "the next walk does not read the new listing"; diff /tmp/new /tmp/after || true; }

# --- Names of 255, 256 and 5000 bytes, then one more service.
n255=$(head -c 255 /dev/zero | tr '\0' x)
n256=$(head -c 256 /dev/zero | tr '\0' y)
n5000=$(head -c 5000 /dev/zero | tr '\0' z)
kit_service_reset
kit_service '*' exit 0
kit_listing "long short\nlong $n255\nlong $n256\nlong $n5000\nlong last\n"
kit_clock
snmpd_start "$B" /tmp/agent.sh
st=0
snmp snmpbulkwalk -Cr25 "$SNMPD_PEER" "$B" > /tmp/walk || st=$?
names=$(grep "^$B\.2\.1\.3\." /tmp/walk | sed 's/.*STRING: //' | tr -d '"' | paste -sd' ')
want="short $n255 ${n256:0:255} ${n5000:0:255} last"
if [ $st = 0 ] && [ "$(grep -c "^$B\." /tmp/walk)" = 23 ] && [ "$names" = "$want" ] &&
  [ "$(grep -c "^$B\.2\.1\.4\..* = INTEGER: 1$" /tmp/walk)" = 5 ]; then
  pass "names of 255, 256 and 5000 bytes: served cut to 255, every row there"
else
  fail "long names: walk status $st, $(grep -c "^$B\." /tmp/walk) objects of 23; names of $(for n in $names; do printf '%s ' ${#n}; done)bytes"
fi
snmpd_stop
finish
