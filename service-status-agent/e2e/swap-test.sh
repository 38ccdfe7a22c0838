#!/usr/bin/env bash
# One listing per walk and per scrape, whatever the probes take. The reload
# falls due at the 10-minute mark (the kit's clock) just before a walk; the
# new listing drops section web, so the rows renumber, and every section's
# statuses differ (web 1, panel 2, log 0), so a walk that mixes listings
# shows it. Cases: a probe of 1.3 s inside a walk, step by step and in one
# snmpbulkwalk; a hung probe inside a walk (its 5 s bound, then at the next
# reload its 1 s grace); two walks interleaved; and table-1-then-table-2
# scrapes back to back with no pause, across the reload and until a minute
# late, when the new listing must be served.
# swap-test.sh STATUS_AGENT
set -euo pipefail
agent=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
B=$STATUS_OID

printf '#!/bin/sh\nexec %s %s\n' "${KIT_WITH_CLOCK[*]}" "$agent" > /tmp/agent.sh
chmod +x /tmp/agent.sh
old='web a\nweb b\npanel c\npanel d\nlog e\n'
new='panel c\npanel d\nlog e\n'

# rules [WEB [PANEL]]: web reads 1, panel 2, log 0; WEB and PANEL replace
# what the sections' own status probes do.
rules() {
  kit_service_reset
  kit_service web "${1:-exit 0}"
  kit_service panel "${2:-exit 3}"
  kit_service log exit 1
  kit_service web/a exit 0
  kit_service web/b exit 0
  kit_service panel/c exit 3
  kit_service panel/d exit 3
  kit_service log/e exit 1
}
# fake_now: the agent's monotonic clock in ms.
fake_now() {
  local offset _
  read -r offset _ < "$KIT_CLOCK"
  echo $(($(kit_now) + offset))
}
# due_in MS: moves the kit's clock so that the reload that began at BEGAN
# (agent's clock) falls due MS from now (negative: MS ago).
due_in() { kit_clock_advance $((began + 600000 - $1 - $(fake_now))); }
# start: a fresh snmpd and agent; sets began (when its first load began).
start() {
  kit_clock
  snmpd_start "$B" /tmp/agent.sh
  began=$(fake_now)
  snmp snmpget "$SNMPD_PEER" "$B.1.1.2.1" > /dev/null  # starts the agent
}
# step_walk FILE [FROM]: a walk from FROM (default the base) one getnext at
# a time; the objects under FROM go to FILE.
step_walk() {
  local from=${2:-$B} oid=${2:-$B} line
  : > "$1"
  while line=$(snmp snmpgetnext "$SNMPD_PEER" "$oid"); do
    oid=${line%% *}
    case $oid in "$from".*) echo "$line" >> "$1" ;; *) break ;; esac
  done
}
# bulk_walk FILE [FROM]: the same in one snmpbulkwalk, as an exporter walks.
bulk_walk() {
  snmp snmpbulkwalk -Cr25 -t 60 "$SNMPD_PEER" "${2:-$B}" | grep "^${2:-$B}\." > "$1" || true
}
# pair_walk FILE1 FILE2: two walks of the base interleaved: the second starts
# after the first's third getnext, then they take turns.
pair_walk() {
  local o1=$B o2=$B l d1='' d2='' n=0
  : > "$1" && : > "$2"
  while [ -z "$d1" ] || [ -z "$d2" ]; do
    n=$((n + 1))
    if [ -z "$d1" ]; then
      l=$(snmp snmpgetnext "$SNMPD_PEER" "$o1") || l=end
      o1=${l%% *}
      case $o1 in "$B".*) echo "$l" >> "$1" ;; *) d1=1 ;; esac
    fi
    if [ -z "$d2" ] && [ $n -gt 3 ]; then
      l=$(snmp snmpgetnext "$SNMPD_PEER" "$o2") || l=end
      o2=${l%% *}
      case $o2 in "$B".*) echo "$l" >> "$2" ;; *) d2=1 ;; esac
    fi
  done
}
# listing_of FILE: which listing FILE holds, old, new, or mixed.
listing_of() {
  if cmp -s "$1" /tmp/ref-old; then echo old; elif cmp -s "$1" /tmp/ref-new; then echo new; else echo mixed; fi
}
# judge NAME FILE WANT...: FILE holds one of the listings WANT.
judge() {
  local name=$1 file=$2 got
  shift 2
  got=$(listing_of "$file")
  case " $* " in
    *" $got "*) pass "$name: reads the $got listing" ;;
    *)
      fail "$name: reads the $got listing, not $*"
      diff /tmp/ref-old "$file" | head -n 20 || true
      ;;
  esac
}

# --- What each listing reads, from fresh agents with quick probes.
rules
for l in old new; do
  kit_listing "${!l}"
  start
  step_walk /tmp/ref-$l
  snmpd_stop
done
[ "$(wc -l < /tmp/ref-old)" = 29 ] && [ "$(wc -l < /tmp/ref-new)" = 18 ] ||
  fail "reference walks of $(wc -l < /tmp/ref-old) and $(wc -l < /tmp/ref-new) objects, not 29 and 18"

# --- web's probe takes 1.3 s: the walk waits for it at table 1's first
# status, with the reload due (and its lister done) from the walk's start.
for walk in step_walk bulk_walk; do
  rules
  kit_listing "$old"
  start
  $walk /tmp/first
  kit_listing "$new"
  rules "sleep 1.3 0"
  due_in -500
  $walk /tmp/during
  judge "slow probe, $walk at the 10-minute mark" /tmp/during old new
  sleep 3  # quiet: the new rows go in
  $walk /tmp/after
  judge "slow probe, $walk after a quiet moment" /tmp/after new
  snmpd_stop
done

# --- panel's probe hangs inside a walk: first its 5 s bound; at the next
# reload (the old listing back), its 1 s grace as a service that hung.
rules
kit_listing "$old"
start
step_walk /tmp/first
kit_listing "$new"
rules "exit 0" hang
due_in -500
began=$(fake_now)  # the lister starts at this walk's start
step_walk /tmp/during
judge "hung probe (5 s bound) at the 10-minute mark" /tmp/during old new
sleep 3
step_walk /tmp/after
judge "hung probe, after a quiet moment" /tmp/after new
kit_listing "$old"
due_in -500
step_walk /tmp/during
judge "hung probe (1 s grace) at the 20-minute mark" /tmp/during old new
sleep 3
step_walk /tmp/after
judge "hung probe, after a quiet moment" /tmp/after old
snmpd_stop

# --- Two walks interleaved, a getnext each in turn, across web's 1.3 s.
rules
kit_listing "$old"
start
step_walk /tmp/first
kit_listing "$new"
rules "sleep 1.3 0"
due_in -500
pair_walk /tmp/w1 /tmp/w2
judge "interleaved walks at the 10-minute mark, walk 1" /tmp/w1 old new
judge "interleaved walks at the 10-minute mark, walk 2" /tmp/w2 old new
sleep 3
pair_walk /tmp/w1 /tmp/w2
judge "interleaved walks after a quiet moment, walk 1" /tmp/w1 new
judge "interleaved walks after a quiet moment, walk 2" /tmp/w2 new
snmpd_stop

# --- Scrapes as an exporter makes them, table 1 then table 2, back to back:
# no pause of 1 s anywhere (the clock moves 0.5 s between scrapes, so a
# minute passes in about 120 scrapes). From 5 s before the reload falls due
# until 61 s after, each scrape reads one listing; the new one is served at
# the latest from the first scrape that starts more than a minute late.
rules
kit_listing "$old"
start
step_walk /tmp/first
kit_listing "$new"
due_in 5000
due=$((began + 600000))
mixed=0 first_new='' late_scrape='' n=0
while [ "$(fake_now)" -lt $((due + 61000)) ] || [ -z "$first_new" ] && [ $n -lt 160 ]; do
  n=$((n + 1))
  [ -n "$late_scrape" ] || [ "$(fake_now)" -le $((due + 60000)) ] || late_scrape=$n
  bulk_walk /tmp/t1 "$B.1"
  bulk_walk /tmp/t2 "$B.2"
  cat /tmp/t1 /tmp/t2 > /tmp/scrape
  got=$(listing_of /tmp/scrape)
  case $got in
    mixed)
      mixed=$((mixed + 1))
      [ $mixed != 1 ] || { echo "scrape $n:"; diff /tmp/ref-old /tmp/scrape | head -n 20 || true; }
      ;;
    new) [ -n "$first_new" ] || first_new=$n ;;
  esac
  # The clock moves 0.5 s, or less, so that the minute runs out between
  # two scrapes (150 ms after `due`, when the first load began at the latest).
  left=$((due + 60150 - $(fake_now)))
  if [ $left -gt 1400 ] || [ $left -le 0 ]; then kit_clock_advance 500
  elif [ $left -gt 700 ]; then kit_clock_advance $((left / 2))
  else kit_clock_advance $left; fi
done
[ $mixed = 0 ] && pass "table-1-then-table-2 scrapes: each of $n reads one listing" ||
  fail "table-1-then-table-2 scrapes: $mixed of $n mix two listings"
if [ -n "$first_new" ] && [ -n "$late_scrape" ] && [ "$first_new" -le $((late_scrape + 1)) ]; then
  pass "table-1-then-table-2 scrapes: the new listing from scrape $first_new (a minute late: $late_scrape)"
else
  fail "table-1-then-table-2 scrapes: the new listing from scrape ${first_new:-none}, a minute late at ${late_scrape:-none}"
fi
snmpd_stop
finish
