#!/usr/bin/env bash
# Runs the shell examples of README.md and of the manual pages as the pages
# print them, inside the kit, with the built programs at /usr/sbin and
# Debian's snmpd set up as Debian's snmpd.conf sets it up (the default view
# `systemonly`). Every code block of those pages is named in `judge` below:
# run, taken as a fixture of another, or skipped with the reason; a block it
# does not know fails the test, so a new example gets run or explained.
# Usage: examples-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
. "$src/testkit/kit.sh"

failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# --- Blocks out of the pages -------------------------------------------------

blocks=$KIT/blocks
mkdir -p "$blocks"
# Literal displays of a manual page, with the roff escapes they use undone.
for page in "$src"/docs/man/*.8; do
  awk -v out="$blocks/$(basename "$page")" '
    /^\.Bd -literal/ { n++; inside = 1; next }
    /^\.Ed/ { inside = 0; next }
    inside {
      gsub(/\\e/, "\\"); gsub(/\\&/, ""); gsub(/\\-/, "-")
      print > (out "." n)
    }' "$page"
done
# Fenced and indented code blocks of the README.
# A fence may be indented (a block inside a list item); so are its lines.
awk -v out="$blocks/README.md" '
  /^ *```/ {
    if (fenced) { fenced = 0 } else { fenced = 1; n++; match($0, /^ */); indent = RLENGTH }
    blank = 0; next
  }
  fenced { print substr($0, indent + 1) > (out "." n); next }
  /^    / && (blank || indented) {
    if (!indented) { n++; indented = 1 }
    print substr($0, 5) > (out "." n); next
  }
  { indented = 0; blank = ($0 == "") }' "$src/README.md"

# block PAGE TEXT: the path of the block of PAGE whose first line starts
# with TEXT.
block() {
  local f
  for f in "$blocks/$1".*; do
    case $(head -n 1 "$f") in "$2"*) echo "$f"; return 0 ;; esac
  done
  echo "no block of $1 starts with '$2'" >&2
  return 1
}

# --- The appliance ------------------------------------------------------------

kit_overlay /usr/sbin
for program in service-status-agent version-agent ipvs-stats lcd-tee; do
  cp "$build/$program/$program" /usr/sbin/
done
export PATH=/usr/sbin:$PATH
kit_overlay /run
kit_example
kit_version 'Model: LB-2\n'
kit_lcd file
# /etc/director.conf needs /etc writable. Below it, a user namespace cannot
# copy up folders of the real root, so the stand-ins' /etc/init.d (an
# overlay of its own) is mounted again on top.
mkdir "$KIT/init.d"
mount --bind /etc/init.d "$KIT/init.d"
kit_overlay /etc
mount --bind "$KIT/init.d" /etc/init.d
# Debian's snmpd.conf as installed, for the examples that edit it.
cp /etc/snmp/snmpd.conf "$KIT/debian-snmpd.conf"
# As Debian starts it, where this namespace can switch users.
[ -n "$KIT_USERNS" ] || SNMPD_OPTS=(-u Debian-snmp -g Debian-snmp)
# Debian's snmpd.conf as far as these examples meet it.
debian_conf="view systemonly included .1.3.6.1.2.1.1
view systemonly included .1.3.6.1.2.1.25.1
rocommunity public 127.0.0.1 -V systemonly"
# The client tools read no configuration of this machine and load only the
# modules an example names, from the package and the base stand-ins.
mkdir -p "$KIT/snmp-client"
mibs=(env SNMPCONFPATH="$KIT/snmp-client" MIBS= MIBDIRS="+$src/packaging/mibs:$src/packaging/tests/base-mibs")

# snmpd_with CONF...: snmpd with Debian's configuration and CONF (files).
snmpd_with() {
  snmpd_stop
  SNMPD_CONF="$debian_conf
$(cat "$@")"
  snmpd_start
}

# commands FILE: the commands of a "$ " block, continuation lines joined.
commands() { awk '/^\$ / { cmd = 1; $0 = substr($0, 3) } cmd { print; cmd = /\\$/ }' "$1"; }
# shown FILE: what a "$ " block shows the commands print.
shown() { awk '/^\$ / { more = /\\$/; next } more { more = /\\$/; next } { print }' "$1"; }

# run_shown NAME FILE [excerpt] [SED]: runs the block's commands (after the
# sed script SED, which puts this kit's address for the page's host) and
# compares what they print with what the block shows: all of it, or with
# `excerpt` those lines in that order among others.
run_shown() {
  local name=$1 file=$2 mode=${3:-all} edit=${4:-} status=0
  commands "$file" | sed -e "$edit" >"$KIT/cmd"
  shown "$file" >"$KIT/want"
  "${mibs[@]}" bash -e "$KIT/cmd" >"$KIT/got" 2>"$KIT/err" || status=$?
  # net-snmp's tools complain on standard error about the default modules
  # that are missing; only complaints about the appliance's count.
  if [ $status != 0 ] || grep -v -E '^(MIB search path|Cannot find module|Did not find)' "$KIT/err" |
       grep -q . || grep -q APPLIANCE "$KIT/err"; then
    fail "$name: status $status"
    cat "$KIT/cmd" "$KIT/err"
    return
  fi
  if [ "$mode" = excerpt ]; then
    if awk 'BEGIN { i = 0 } NR == FNR { want[n++] = $0; next } i < n && $0 == want[i] { i++ }
            END { exit (i < n) }' "$KIT/want" "$KIT/got"; then
      pass "$name"
      return
    fi
  elif cmp -s "$KIT/want" "$KIT/got"; then
    pass "$name"
    return
  fi
  fail "$name: the page shows"
  cat "$KIT/want"
  echo "--- it prints"
  cat "$KIT/got"
}

# --- Each block of each page ----------------------------------------------------

at_kit=""  # set once snmpd runs: a sed script that puts its address for localhost
# The passphrases typed for the SNMPv3 examples.
auth_pass=auth-passphrase-1 priv_pass=priv-passphrase-2

# judge PAGE FILE: runs the block, or says what it is.
judge() {
  local page=$1 f=$2 first
  first=$(head -n 1 "$f")
  case "$page|$first" in
    # Taken by the examples that use them.
    *"|view systemonly included .1.3.6.1.4.1.61492.4.2.1" | \
      "version-agent.8|Model: LB-2" | \
      "ipvs-stats.8|director web 127.0.0.10:80" | \
      "ipvs-stats.8|view "*"systemonly"*"8072"* | \
      "README.md|agentaddress  udp:192.0.2.10:161" | \
      "service-status-agent.8|agentaddress  udp:192.0.2.10:161" | \
      "README.md|defAuthPassphrase"*) ;;
    "README.md|# /etc/snmp/snmpd.conf" | "README.md|pass_persist "*)
      echo "skip: $page: a drop-in line, run by the manual pages' examples" ;;
    "README.md|scripts/demo"*)
      echo "skip: $page: installs packages and builds everything (demo_snmp runs its SNMP part)" ;;
    "README.md|scripts/test-all"* | "README.md|cmake --preset host"* | "README.md|cmake --preset full"* | \
      "README.md|scripts/install-deps && "*)
      echo "skip: $page: the builds and test runs themselves" ;;
    "README.md|# amd64, from the host build")
      echo "skip: $page: package builds (package_deb_host and package_deb_armel, full preset)" ;;
    "README.md|dpkg -i"*)
      echo "skip: $page: installs on the machine" ;;
    "README.md|sudo ipvs-stats"* | "ipvs-stats.8|\$ ipvs-stats /path/to/directors")
      echo "skip: $page: needs the kernel's IPVS (the VM tests, full preset)" ;;
    "README.md|some-status-command"* | "lcd-tee.8|\$ ipvs-stats /path/to/directors"*)
      echo "skip: $page: placeholders for the appliance's own commands and paths" ;;
    "README.md|ARGS=\""* | "README.md|auths:" | "README.md|    version: 3" | \
      "README.md|/usr/share/appliance-snmp-monitoring/write-credentials "* | "README.md|cd /etc/prometheus" | \
      "README.md|install -m 640 -o root -g prometheus"* | "README.md|    scheme: https" | \
      "README.md|check_appliance_status "*)
      echo "skip: $page: needs the monitoring package and tools (package_exporter_e2e and package_monitoring_host run them, full preset)" ;;
    "README.md|nft add rule"*)
      echo "skip: $page: changes the machine's firewall (nftables is no test dependency)" ;;
    "README.md|install -m 640 -o root -g Debian-snmp"* | "service-status-agent.8|install -m 640 -o root -g Debian-snmp"*)
      # The file for the monitoring lines, closed to other users.
      rm -f /etc/snmp/snmpd.conf.d/monitoring.conf
      cmd=$(cat "$f")
      owner=root:Debian-snmp
      if [ -n "$KIT_USERNS" ]; then cmd=${cmd//-g Debian-snmp/-g 0}; owner=root:root; fi
      if bash -e -c "$cmd" && [ "$(stat -c '%a %U:%G' /etc/snmp/snmpd.conf.d/monitoring.conf)" = "640 $owner" ] &&
         { [ -n "$KIT_USERNS" ] || ! runuser -u nobody -- cat /etc/snmp/snmpd.conf.d/monitoring.conf 2>/dev/null; }; then
        pass "$page: monitoring.conf made 640 $owner, closed to nobody"
      else
        fail "$page: monitoring.conf: $(stat -c '%a %U:%G' /etc/snmp/snmpd.conf.d/monitoring.conf 2>&1)"
      fi ;;
    "README.md|sed -i -E -e 's/^(rocommunity"* | "service-status-agent.8|sed -i -E \\")
      # On Debian's own snmpd.conf (this namespace's copy): public is left
      # to 127.0.0.1 and ::1, and nothing else changes.
      cp "$KIT/debian-snmpd.conf" /etc/snmp/snmpd.conf
      if "${mibs[@]}" bash -e "$f" >"$KIT/got" 2>&1 &&
         [ "$(grep -cE '^rocommunity6? +public +(127\.0\.0\.1|::1) ' /etc/snmp/snmpd.conf)" = 2 ] &&
         ! grep -qE '^rocommunity6? +public +default' /etc/snmp/snmpd.conf &&
         [ "$(diff "$KIT/debian-snmpd.conf" /etc/snmp/snmpd.conf | grep -c '^[<>]')" = 4 ]; then
        pass "$page: public kept to the appliance itself"
      else
        fail "$page: public kept to the appliance itself"
        cat "$KIT/got"
        diff "$KIT/debian-snmpd.conf" /etc/snmp/snmpd.conf || true
      fi ;;
    "README.md|check_snmp"* | "service-status-agent.8|check_snmp"* | \
      "service-status-agent.8|prometheus-snmp-exporter"* | \
      "version-agent.8|applianceVersionValue{"*)
      echo "skip: $page: needs the monitoring tools (package_exporter_e2e runs them, full preset)" ;;
    "ipvs-stats.8|director dns6 "*)
      # This kernel has no IPVS: the director is read, looked up and reported down.
      if ipvs-stats "$f" >"$KIT/got" 2>&1 && grep -q '^dns6,DIRECTOR,DOWN,' "$KIT/got"; then
        pass "$page: an IPv6 director is read and reported"
      else
        fail "$page: an IPv6 director"
        cat "$KIT/got"
      fi ;;
    "ipvs-stats.8|# svname,drname"*)
      echo "skip: $page: the report's header, as the text describes it" ;;
    "README.md|benchmark   measure"*)
      echo "skip: $page: benchmark output" ;;
    "README.md|runuser -u Debian-snmp -- service"*)
      if [ -n "$KIT_USERNS" ]; then
        echo "skip: $page: $first: needs real root"
      elif [ "$("${mibs[@]}" bash -e "$f")" = 0 ]; then
        pass "$page: $first"
      else
        fail "$page: $first"
      fi ;;
    *"|systemctl stop snmpd")
      # The user, as the page creates it (snmpd is the kit's, not running),
      # with the passphrases typed on standard input.
      kit_overlay /var/lib/snmp
      rm -f /var/lib/snmp/snmpd.conf
      grep -v '^systemctl ' "$f" >"$KIT/cmd"
      owner=Debian-snmp
      if [ -n "$KIT_USERNS" ]; then sed -i 's/Debian-snmp:Debian-snmp/0:0/' "$KIT/cmd"; owner=root; fi
      if printf '%s\n%s\n' "$auth_pass" "$priv_pass" | bash -e "$KIT/cmd" >"$KIT/got" 2>&1 &&
         [ "$(stat -c '%a %U' /var/lib/snmp/snmpd.conf)" = "600 $owner" ] &&
         grep -qx "createUser monitor SHA \"$auth_pass\" AES \"$priv_pass\"" /var/lib/snmp/snmpd.conf &&
         ! grep -q "$auth_pass\\|$priv_pass" "$KIT/got"; then
        pass "$page: the SNMPv3 user, in a file of mode 600, no passphrase shown"
      else
        fail "$page: the SNMPv3 user"
        cat "$KIT/got"
        ls -l /var/lib/snmp
      fi
      # What snmpd would not keep as typed is refused, saying why, and
      # nothing is written.
      cp /var/lib/snmp/snmpd.conf "$KIT/user.before"
      while IFS='|' read -r typed reason; do
        if printf '%b\n%s\n' "$typed" "$priv_pass" | bash -e "$KIT/cmd" >"$KIT/got" 2>&1;
           grep -q "refused: $reason" "$KIT/got" && cmp -s "$KIT/user.before" /var/lib/snmp/snmpd.conf; then
          pass "$page: '$typed' refused: $reason"
        else
          fail "$page: '$typed' not refused: $(cat "$KIT/got")"
        fi
      done <<'CASES'
ab\\cdefgh1|a backslash
 abcdefgh1|a backslash, a double quote or a blank at either end
abcdefgh1 |a backslash, a double quote or a blank at either end
abcdefg|fewer than 8 characters
CASES
      ;;
    *"|rocommunity   s3cret-monitoring"*)
      # The SNMPv2c alternative, at this kit's address.
      { grep '^view' "$(block README.md agentaddress)"; sed 's|192.0.2.0/24|127.0.0.1|' "$f"; } >"$KIT/monitoring.conf"
      snmpd_with "$(block service-status-agent.8 'view systemonly')" "$KIT/monitoring.conf"
      got=$("${mibs[@]}" snmpget -v2c -c s3cret-monitoring -Ovq -t 20 -r 0 "$SNMPD_PEER" \
              .1.3.6.1.4.1.61492.4.2.1.2.2.1.3.1.2 2>/dev/null || true)
      if [ "$got" = '"ntp"' ]; then
        pass "$page: the SNMPv2c alternative sees the subtree"
      else
        fail "$page: the SNMPv2c alternative: $got"
      fi ;;
    "README.md|snmpwalk -v3 -l authPriv -u monitor"*)
      # The monitoring lines of the page and the user the page created, at
      # this kit's address (its snmpd reads no persistent file, so the
      # user's file is included); the passphrases in the client's file as
      # the page shows it; a wrong one is refused.
      grep -v '^agentaddress' "$(block README.md agentaddress)" >"$KIT/monitoring.conf"
      echo "includeFile /var/lib/snmp/snmpd.conf" >"$KIT/user.conf"
      snmpd_with "$(block service-status-agent.8 'view systemonly')" \
        "$(block version-agent.8 'view systemonly')" "$KIT/monitoring.conf" "$KIT/user.conf"
      sed "s|192.0.2.10|$SNMPD_PEER|" "$f" >"$KIT/cmd"
      sed -e "s/the-authentication-passphrase/$auth_pass/" -e "s/the-privacy-passphrase/$priv_pass/" \
        "$(block README.md defAuthPassphrase)" >"$KIT/snmp-client/snmp.conf"
      if "${mibs[@]}" bash -e "$KIT/cmd" >"$KIT/got" 2>&1 &&
         grep -q '^APPLIANCE-STATUS-MIB::applianceServiceStatus.1.2 = INTEGER: running(1)$' "$KIT/got" &&
         grep -q '^APPLIANCE-STATUS-MIB::applianceVersionValue.1 = ' "$KIT/got"; then
        pass "$page: $first"
      else
        fail "$page: $first"
        cat "$KIT/got"
      fi
      sed -i "s/$auth_pass/wrong-passphrase/" "$KIT/snmp-client/snmp.conf"
      if ! "${mibs[@]}" bash -e "$KIT/cmd" >"$KIT/got" 2>&1 && grep -q 'Authentication failure' "$KIT/got"; then
        pass "$page: a wrong passphrase is refused"
      else
        fail "$page: a wrong passphrase"
        cat "$KIT/got"
      fi
      rm "$KIT/snmp-client/snmp.conf" ;;
    "version-agent.8|\$ snmpwalk"*)
      kit_version "$(sed 's/$/\\n/' "$(block version-agent.8 'Model: LB-2')" | tr -d '\n')"
      snmpd_with "$(block version-agent.8 'view systemonly')" \
        "$(block service-status-agent.8 'view systemonly')"
      run_shown "$page: walk by name" "$f" all "s|localhost|$SNMPD_PEER|" ;;
    "service-status-agent.8|\$ snmpwalk"*)
      snmpd_with "$(block version-agent.8 'view systemonly')" \
        "$(block service-status-agent.8 'view systemonly')"
      run_shown "$page: walk by name" "$f" excerpt "s|localhost|$SNMPD_PEER|" ;;
    "service-status-agent.8|\$ printf"*)
      run_shown "$page: a conversation" "$f" ;;
    "lcd-tee.8|\$ echo"*)
      run_shown "$page: $first" "$f"
      [ "$(cat /dev/lcd)" = "LB-2 ready" ] || fail "$page: the panel shows '$(cat /dev/lcd)'" ;;
    "ipvs-stats.8|* * * * *"*)
      # What cron runs as root, with the page's configuration.
      cp "$(block ipvs-stats.8 'director web')" /etc/director.conf
      awk '{ for (i = 7; i <= NF; i++) printf "%s%s", $i, (i < NF ? " " : "\n") }' "$f" >"$KIT/cron"
      if (umask 022 && sh -e "$KIT/cron") && [ -s /run/ipvs-stats.csv ]; then
        pass "$page: the cron job writes the report"
      else
        fail "$page: the cron job: $(cat "$KIT/cron")"
      fi
      # What the page says of running it as snmpd's user instead.
      if [ -z "$KIT_USERNS" ]; then
        status=0
        runuser -u Debian-snmp -- /usr/sbin/ipvs-stats /etc/director.conf >"$KIT/got" 2>&1 || status=$?
        if [ $status = 1 ] && [ ! -s "$KIT/got" ]; then
          pass "$page: as Debian-snmp it prints nothing and exits 1"
        else
          fail "$page: as Debian-snmp: status $status, $(cat "$KIT/got")"
        fi
      fi ;;
    "ipvs-stats.8|\$ snmpwalk"*)
      snmpd_with "$(block ipvs-stats.8 'view ')"
      commands "$f" | sed "s|localhost|$SNMPD_PEER|" >"$KIT/cmd"
      # Each line of the report, in order, in quotes, then the end of the view.
      end="No more variables left in this MIB View (It is past the end of the MIB tree)"
      if "${mibs[@]}" bash -e "$KIT/cmd" >"$KIT/got" 2>&1 &&
         { cat /run/ipvs-stats.csv; echo "$end"; } | cmp -s - <(sed 's/^"\(.*\)"$/\1/' "$KIT/got"); then
        pass "$page: snmpd serves the report"
      else
        fail "$page: snmpd serves the report"
        cat "$KIT/got" /run/ipvs-stats.csv
      fi ;;
    *)
      fail "$page: a block the test does not know, starting: $first" ;;
  esac
}

# The fixtures' users come first: the cron job before the walk of its report.
for f in $(printf "%s\n" "$blocks"/* | sort -V); do
  judge "$(basename "${f%.*}")" "$f"
done

# The bench README's table format: its example, read back by the run itself
# in the order of the fields the page names.
page=$src/bench/ipvs/README.md
fields=$(grep -o '`[A-Z]*:[A-Z]*:[A-Z]*`' "$page" | head -n 1 | tr -d '`' | tr 'A-Z:' 'a-z ')
example=$(sed -n 's/^    IPVS_BENCH_TABLES="\([^"]*\)".*/\1/p' "$page")
want=$(for t in $example; do
  IFS=: read -r -a values <<<"$t"
  read -r -a names <<<"$fields"
  line=
  for i in "${!names[@]}"; do line+="${names[$i]}=${values[$i]} "; done
  echo "$line"
done | awk '{$1 = $1; print}' | sort)
got=$(IPVS_BENCH_TABLES="$example" "$src/bench/ipvs/run" --tables | sort)
if [ -n "$example" ] && [ -n "$fields" ] && [ "$want" = "$got" ]; then
  pass "bench/ipvs/README.md: its table format ($fields) is how the run reads $example"
else
  fail "bench/ipvs/README.md: table format '$fields' of '$example': the run reads $got"
fi

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "every example passed or was accounted for"
