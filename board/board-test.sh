#!/usr/bin/env bash
# The whole appliance on the emulated single-core ARM board (board.sh), in one
# boot: the armel package installed by dpkg -i and snmpd started by its init
# script; both agents walked by name from this machine through the board's
# user-mode network, as Debian-snmp; ipvs-stats against ipvsadm on services
# with traffic; lcd-tee to the panel; status probes that compute from the
# start, after a sleep, in a deep tree of shells and in threads, with every
# running service reading 1; a reload of a changed listing at the 10-minute
# mark of the kit's clock, read as one listing.
# Usage: board-test.sh WORK VM_CACHE DEB_DIR ARMEL_BUILD
# BOARD_STATUS_AGENT=FILE lays that armel build of the status agent over the
# installed one (e.g. one that admits too many probes at once, to see the
# checks fail).
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the board's disk keeps its root's owners, which needs real root"
  exit 77
fi
if [ -z "${BOARD_NETNS:-}" ]; then
  export BOARD_NETNS=1
  here=$(cd "$(dirname "$0")" && pwd)
  . "$here/board.sh"
  board_netns "$0" "$@"
  exit
fi
work=$(realpath -m "$1") vm_cache=$(realpath -m "$2")
debdir=$(realpath "$3") armel=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/board.sh"
deb=$(ls "$debdir"/appliance-snmp-tools_*_armel.deb)
M=APPLIANCE-STATUS-MIB
STATUS=.1.3.6.1.4.1.61492.4.2.1.2
mibs=$BOARD_SRC/packaging/mibs:$BOARD_SRC/packaging/tests/base-mibs
failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
uptime_ms() { board_sh "cut -d' ' -f1 /proc/uptime" | awk '{ printf "%d", $1 * 1000 }'; }
offset=0
# clock_to MS: the kit's clock on the board reads MS ms more than the real one
# (never less than before).
clock_to() {
  [ "$1" -gt "$offset" ] && offset=$1
  board_sh "echo '$offset -' >/run/board/clock.new && mv /run/board/clock.new /run/board/clock"
}

start=$SECONDS
board_make "$work" "$vm_cache" "$deb" "$armel"
echo "board made in $((SECONDS - start)) s"
# The console and logs stay in WORK; the disk image (some 450 MB) goes.
trap 'board_off; rm -f "$work/disk.img"' EXIT
board_boot "$work" board.fakeclock
echo "board up in $BOARD_BOOT_SECONDS s:"
console=$(tr -d '\r' <"$work/console")
grep -a '^@@BOARD ' <<<"$console" || true
if grep -aq '^@@BOARD dpkg -i 0 ' <<<"$console"; then
  pass "dpkg -i of the armel package"
else
  fail "dpkg -i"
  board_sh 'cat /run/board/dpkg.log' || true
fi
if grep -aq '^@@BOARD snmpd start 0$' <<<"$console"; then
  pass "snmpd started by its init script"
else
  fail "snmpd's init script"
  board_sh 'cat /run/board/snmpd-start.log' || true
fi

# want_tables: the section and service tables that snmpwalk prints by name for
# the board's listing and its stopped sections and services.
want_tables() {
  board_sh 'cat /etc/board/stopped; echo @@; cat /etc/board/listing' | awk -v M=$M '
    $0 == "@@" { listing = 1; next }
    !listing { stopped[$1] = 1; next }
    NF {
      if (!($1 in idx)) { idx[$1] = ++n; name[n] = $1; count[n] = 0 }
      i = idx[$1]
      if (NF > 1) { svc[i, ++count[i]] = $2 }
    }
    function st(down) { return down ? "stopped(0)" : "running(1)" }
    END {
      for (i = 1; i <= n; i++) printf "%s::applianceSectionIndex.%d = INTEGER: %d\n", M, i, i
      for (i = 1; i <= n; i++) printf "%s::applianceSectionName.%d = STRING: %s\n", M, i, name[i]
      for (i = 1; i <= n; i++) printf "%s::applianceSectionStatus.%d = INTEGER: %s\n", M, i, st(name[i] in stopped)
      split("SectionIndex Index Name Status", col, " ")
      for (c = 1; c <= 4; c++)
        for (i = 1; i <= n; i++)
          for (j = 1; j <= count[i]; j++) {
            v = c == 1 ? "INTEGER: " i : c == 2 ? "INTEGER: " j : c == 3 ? "STRING: " svc[i, j] \
              : "INTEGER: " st((name[i] in stopped) || ((name[i] "/" svc[i, j]) in stopped))
            printf "%s::applianceService%s.%d.%d = %s\n", M, col[c], i, j, v
          }
    }'
}
# walk_tables: the two tables walked by name from this machine.
walk_tables() {
  local t
  for t in applianceSectionTable applianceServiceTable; do
    board_snmp snmpwalk -m $M -M "+$mibs" "$BOARD_PEER" "$M::$t" | grep -v 'No more variables left'
  done
}
# check_tables NAME: the tables are those of the board's listing.
check_tables() {
  local want got
  want=$(want_tables)
  got=$(walk_tables)
  if [ "$got" = "$want" ]; then
    pass "$1"
  else
    fail "$1"
    diff <(echo "$want") <(echo "$got") | head -n 20
  fi
}
lister_runs() { board_sh 'cat /run/board/log/lister 2>/dev/null' | grep -c . || true; }

# Three sections of five services, 18 status cells: more than read-ahead
# starts at once, and few enough that every walk from cold stays short in
# the host's time, where the emulated board is slow.
board_sh 'printf "net %s\n" dns ntp dhcp ssh snmp >/etc/board/listing
printf "web %s\n" http https proxy cache lb >>/etc/board/listing
printf "store %s\n" disk raid nfs smb iscsi >>/etc/board/listing
printf "web/proxy\nstore/nfs\n" >/etc/board/stopped
board-pids'

if [ -n "${BOARD_STATUS_AGENT:-}" ]; then
  # snmpd starts its agents at the first request for them, after this.
  board_sh "base64 -d >/opt/board/bin/status-agent <<'@@B64'
$(base64 "$BOARD_STATUS_AGENT")
@@B64
chmod 755 /opt/board/bin/status-agent
mount --bind /opt/board/bin/status-agent /usr/sbin/service-status-agent"
  echo "the status agent is $BOARD_STATUS_AGENT"
fi

# --- Walks by name from this machine, from cold (the first starts the agents).
t0=$(uptime_ms)
s=$SECONDS
got=$(board_snmp snmpwalk -m $M -M "+$mibs" "$BOARD_PEER" $M::applianceVersionValue)
want="$M::applianceVersionValue.1 = STRING: LB-2
$M::applianceVersionValue.2 = STRING: 2.4.1
$M::applianceVersionValue.3 = STRING: 0042"
[ "$got" = "$want" ] && pass "version values by name" || { fail "version values"; echo "$got"; }
check_tables "both tables by name, from cold ($((SECONDS - s)) s with the version walk)"
t1=$(uptime_ms)
agents=$(board_sh 'for p in /proc/[0-9]*; do
  case $(tr "\0" " " <$p/cmdline 2>/dev/null) in
    /usr/sbin/*-agent*) echo "$(stat -c %U $p) $(tr "\0" " " <$p/cmdline)" ;;
  esac
done | sort')
# The status agent runs as a keeper and its worker, two processes of the same program.
[ "$agents" = "Debian-snmp /usr/sbin/service-status-agent 
Debian-snmp /usr/sbin/service-status-agent 
Debian-snmp /usr/sbin/version-agent " ] && pass "the agents run as Debian-snmp" ||
  { fail "the agents"; echo "$agents"; }

# --- The 10-minute reload, on the kit's clock: the listing changes (a section
# goes, another comes); 9 minutes after the agent started it is still the
# old one; past 10 minutes a walk starts the reload, and the next reads the
# new one whole, loaded once.
# The first of the clock's steps, while the board's own time since the
# agents started is short (its idle time passes at the host's pace).
# Rows and names alone: the statuses are the business of the checks below.
old_rows=$(want_tables | grep -v 'Status\.')
board_sh 'grep -v "^store " /etc/board/listing >/tmp/l && printf "vault %s\n" keys seals locks doors gates >>/tmp/l &&
  mv /tmp/l /etc/board/listing && board-pids'
runs=$(lister_runs)
now=$(uptime_ms)
clock_to $((540000 - (now - t0)))
got=$(walk_tables | grep -v 'Status\.')
[ "$got" = "$old_rows" ] && [ "$(lister_runs)" = "$runs" ] &&
  pass "9 minutes on: the old listing, no reload" ||
  fail "9 minutes on: $(($(lister_runs) - runs)) reloads; $(diff <(echo "$old_rows") <(echo "$got") | head -n 5)"
now=$(uptime_ms)
clock_to $((601000 - (now - t1)))
s=$SECONDS
# The walk that meets the due reload starts the lister in the background and
# is answered from the old rows; the new rows go in at the next quiet moment
# or walk.
walk_tables >/dev/null
for _ in $(seq 50); do [ "$(lister_runs)" -gt "$runs" ] && break; sleep 0.2; done
sleep 2
check_tables "past 10 minutes: the new listing, whole ($((SECONDS - s)) s)"
[ "$(lister_runs)" = $((runs + 1)) ] && pass "one reload" || fail "$(($(lister_runs) - runs)) reloads"

# --- ipvs-stats against ipvsadm: the VM test's scenario on the board.
s=$SECONDS
# Its output goes to the console, a terminal, as in the VM test: the report
# read through a pipe shows each line as it is made.
mark=$(wc -l <"$work/console")
if board_sh 'cd /opt/board/ipvs && sh ./run >/dev/console 2>&1' &&
  tail -n +$((mark + 1)) "$work/console" | tr -d '\r' >"$work/ipvs.log" &&
  /usr/bin/python3 "$BOARD_SRC/ipvs-stats/vm/check.py" "$work/ipvs.log" \
    "$BOARD_SRC/ipvs-stats/vm/guest/directors" "$BOARD_SRC/ipvs-stats/vm/guest/shrink"; then
  pass "ipvs-stats equal to ipvsadm, on services with traffic ($((SECONDS - s)) s)"
else
  fail "ipvs-stats against ipvsadm"
fi

# --- lcd-tee to the panel: the report goes through it to the panel and on.
panel=$(board_sh ': >/run/board/panel
ipvs-stats /opt/board/ipvs/directors >/tmp/report
lcd-tee </tmp/report >/tmp/out || exit 1
cmp -s /tmp/out /tmp/report || { echo "output differs"; exit 1; }
for i in $(seq 50); do cmp -s /run/board/panel /tmp/report && break; sleep 0.1; done
cmp /run/board/panel /tmp/report && echo "$(wc -l </tmp/report) lines"') &&
  pass "lcd-tee: the report on its output and on the panel ($panel)" || { fail "lcd-tee"; echo "$panel"; }

# --- Probe kinds on one CPU: every status script computes, all of them
# stale at once (31 s more on the agent's clock each time), 0.4 s of CPU
# each: 16 at a time would take 6.4 s, past a probe's 5 s bound. Read-ahead
# must never make a running service read 2.
statuses() {
  board_snmp snmpbulkwalk -Cr25 -On "$BOARD_PEER" $STATUS |
    grep -E "^$STATUS\.(1\.1\.3|2\.1\.4)\..* = INTEGER: " | sed 's/.*INTEGER: //' | paste -sd' '
}
want_statuses=$(want_tables | grep -E '(Section|Service)Status' | sed -E 's/.*\(([0-9])\)$/\1/' | paste -sd' ')
while IFS='|' read -r name kind; do
  board_sh "echo '* $kind' >/etc/board/probes"
  clock_to $((offset + 31000))
  s=$SECONDS
  got=$(statuses)
  if [ "$got" = "$want_statuses" ]; then
    pass "$name ($kind): every status as it is ($((SECONDS - s)) s)"
  else
    fail "$name ($kind): $(tr ' ' '\n' <<<"$got" | grep -c '^2$') cells read 2 ($((SECONDS - s)) s)"
    echo "want: $want_statuses"
    echo "got:  $got"
  fi
done <<'EOF'
CPU from the start|burn 0.4
CPU after a sleep|sleep-burn 0.5 0.4
a deep tree|deep 3 0.4
threads|threads 4 0.1
EOF

echo "board test: $((SECONDS - start)) s in all"
[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
