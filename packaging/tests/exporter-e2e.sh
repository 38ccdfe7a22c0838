#!/usr/bin/env bash
# The monitoring files against Debian 12's tools: Debian's snmpd with the
# installed appliance package's drop-in, Debian's prometheus-snmp-exporter
# 0.21 with the monitoring package's snmp-0.21.yml on 127.0.0.1, its pages
# checked against snmpwalk; the SNMPv3 user of the drop-in's instructions
# (its files closed to nobody, its passphrase rules), 0.21 with the copy of
# snmp-0.21.yml that write-credentials makes for the user, the Nagios check
# check_appliance_status, the exporter refused to a foreign address or, behind
# its web configuration, answering 401 without the password; check_snmp as
# the manual page shows it, also over SNMPv3; the alert rules through
# promtool. The listing repeats a section name and holds a section and a
# service name that are not UTF-8; two version lines hold the same value
# and one is not UTF-8.
# Usage: exporter-e2e.sh DIR_WITH_THE_DEB MONITORING_DEB
set -euo pipefail
debdir=$(realpath "$1") mondeb=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testkit/kit.sh"

kit_install_deb "$(ls "$debdir"/appliance-snmp-tools_*.deb)"
kit_install_deb "$mondeb"
share=/usr/share/appliance-snmp-monitoring
kit_listing 'net dns\nnet ntp\nnet caf\351\nweb\nnet dns\ncaf\351\n'
kit_service net exit 0
kit_service net/dns exit 0
kit_service net/ntp exit 1
kit_service "net/caf"$'\351' exit 1
kit_service web exit 3
kit_service "caf"$'\351' exit 0
kit_version 'Model: LB-2\nFirmware: 2.4.1\nno separator\nBoot: 2.4.1\nVendor: Soci\351t\351 X\n'

# Debian's own read-only lines, then the drop-in, as Debian's snmpd.conf
# includes it, and the monitoring lines as the drop-in's comment shows
# them, the SNMPv3 user and, for 127.0.0.1, the SNMPv2c community; as
# Debian-snmp where users can be switched to. The user's file is the one its
# commands write, read here as configuration (the kit's snmpd reads no
# persistent files).
. "$here/dropin-steps.sh"
dropin=/etc/snmp/snmpd.conf.d/appliance-snmp-tools.conf
auth_pass=auth-passphrase-1 priv_pass=priv-passphrase-2
kit_overlay /var/lib/snmp
create=$(dropin_step "$dropin" 2 | grep -v '^systemctl ')
[ -n "$KIT_USERNS" ] && create=${create//Debian-snmp:Debian-snmp/0:0}
printf '%s\n%s\n' "$auth_pass" "$priv_pass" | bash -e -c "$create" >"$KIT/create.out" 2>&1 \
  || { cat "$KIT/create.out"; fail "the drop-in's commands that create the user"; }
step3=$(dropin_step "$dropin" 3)
[ -n "$KIT_USERNS" ] && step3=${step3//-g Debian-snmp/-g 0}
bash -e -c "$step3" || fail "the drop-in's command that makes monitoring.conf: $step3"
{ dropin_step "$dropin" 4 | grep -v '^agentaddress'; dropin_v2c "$dropin" | sed 's|192.0.2.0/24|127.0.0.1|'; } \
  >/etc/snmp/snmpd.conf.d/monitoring.conf
SNMPD_CONF="view   systemonly  included   .1.3.6.1.2.1.1
rocommunity public default -V systemonly
includeFile $dropin
includeFile /etc/snmp/snmpd.conf.d/monitoring.conf
includeFile /var/lib/snmp/snmpd.conf"
[ -n "${KIT_USERNS:-}" ] || SNMPD_OPTS=(-u Debian-snmp -g Debian-snmp)
snmpd_start
peer=${SNMPD_PEER#udp:}

# start_exporter CONFIG: the exporter with CONFIG at a free port, $port;
# each waits at most 5 s to answer, and ends with the script.
start_exporter() {
  local pid=
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    prometheus-snmp-exporter --config.file="$1" \
      --web.listen-address="127.0.0.1:$port" >"$KIT/exporter.$port.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
      curl -fs -o /dev/null "http://127.0.0.1:$port/" && break 2
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  done
  [ -n "$pid" ] || { echo "snmp_exporter did not start"; cat "$KIT/exporter.$port.log"; exit 1; }
  kit_on_exit "kill $pid; wait $pid"
}
start_exporter "$share/snmp-0.21.yml"

# scrape [MODULE [PORT]]: the HTTP status of a scrape; the page is $KIT/page.
scrape() {
  curl -s -o "$KIT/page" -w '%{http_code}' \
    "http://127.0.0.1:${2:-$port}/snmp?target=$peer&module=${1:-appliance}" || true
}

# What the page must say, from snmpwalk: names as hex labels, numbers kept,
# the labels in the exporter's (alphabetical) order.
snmp snmpwalk -Oqx "$SNMPD_PEER" .1.3.6.1.4.1.61492.4.2.1.2 >"$KIT/walk"
want=$(
  awk -v T=.1.3.6.1.4.1.61492.4.2.1.2 '
 /No more variables/ { next }
    { oid = $1; $1 = ""; v = substr($0, 2); gsub(/[ "]/, "", v); n = split(substr(oid, length(T) + 2), i, ".") }
    i[1] == 1 && i[3] == 2 { sname[i[4]] = v }
    i[1] == 1 && i[3] == 3 { sstat[i[4]] = v }
    i[1] == 2 && i[3] == 3 { vname[i[4] "." i[5]] = v }
    i[1] == 2 && i[3] == 4 { vstat[i[4] "." i[5]] = v }
    END {
      for (s in sstat)
        printf "applianceSectionStatus{applianceSectionIndex=\"%s\",applianceSectionName=\"0x%s\"} %s\n", s, sname[s], sstat[s]
      for (k in vstat) {
        split(k, p, ".")
        printf "applianceServiceStatus{applianceSectionName=\"0x%s\",applianceServiceIndex=\"%s\",applianceServiceName=\"0x%s\",applianceServiceSectionIndex=\"%s\"} %s\n", sname[p[1]], p[2], vname[k], p[1], vstat[k]
      }
    }' "$KIT/walk"
)
want=$(sort <<<"$want")

code=$(scrape)
got=$(grep -a '^appliance' "$KIT/page" | sort || true)
[ "$code" = 200 ] && pass "scrape of the statuses answers HTTP 200" || fail "scrape answers HTTP $code: $(head -c 2000 "$KIT/page")"
if [ "$got" = "$want" ]; then
  pass "every status, name and number as snmpwalk has them"
else
  fail "the exporter's page differs from snmpwalk (< page, > walk):
$(diff <(echo "$got") <(echo "$want") | grep '^[<>]')"
fi
# The fixture holds what used to break a scrape; make sure it still does.
count() { grep -c -- "$1" <<<"$want" || true; }
fixture="$(count 'applianceSectionName="0x6E6574"}') sections net,"
fixture+=" $(count 'applianceServiceName="0x636166E9"') service name not UTF-8,"
fixture+=" $(count 'applianceSectionName="0x636166E9"}') section name not UTF-8,"
fixture+=" $(wc -l <<<"$want") series"
[ "$fixture" = "2 sections net, 1 service name not UTF-8, 1 section name not UTF-8, 8 series" ] \
  && pass "fixture: $fixture" || fail "fixture: $fixture:
$want"

# The SNMPv3 user: created without its passphrases on standard output, in a
# file of snmpd's alone; through 0.21 with the README's copy of the module,
# the same page as the community's. With a wrong passphrase the scrape
# fails.
if grep -q "$auth_pass\\|$priv_pass" "$KIT/create.out"; then fail "the user's commands print a passphrase"
else pass "the user's commands print no passphrase"; fi
mode=$(stat -c '%a %U' /var/lib/snmp/snmpd.conf)
want_mode="600 Debian-snmp"
[ -n "$KIT_USERNS" ] && want_mode="600 root"
[ "$mode" = "$want_mode" ] && pass "the user's file: mode and owner $mode" || fail "the user's file: $mode"
# The README's command for 0.21: a copy of the packaged module with the
# user in both modules, made root:prometheus 640 by write-credentials, the
# passphrases typed. A copy with a wrong one fails the scrape.
. "$here/readme-blocks.sh"
readme=$here/../../README.md
kit_overlay /etc/prometheus
make_021=$(readme_block "$readme" '/usr/share/appliance-snmp-monitoring/write-credentials exporter-0.21')
[ -n "$KIT_USERNS" ] && make_021=${make_021/write-credentials /write-credentials -g root }
printf '%s\n%s\n' "$auth_pass" "$priv_pass" | bash -e -c "$make_021" >"$KIT/cred.out" 2>&1 \
  || fail "the README's write-credentials exporter-0.21: $make_021: $(cat "$KIT/cred.out")"
grep -q "$auth_pass\\|$priv_pass" "$KIT/cred.out" && fail "write-credentials prints a passphrase"
printf '%s\n%s\n' wrong-passphrase "$priv_pass" | "$share/write-credentials" -g root exporter-0.21 "$KIT/wrong-0.21.yml" 2>/dev/null \
  || fail "write-credentials exporter-0.21 with a wrong passphrase"
main_port=$port
start_exporter /etc/prometheus/snmp-0.21.yml
v3_port=$port
start_exporter "$KIT/wrong-0.21.yml"
wrong_port=$port
port=$main_port
code=$(scrape appliance "$v3_port")
got=$(grep -a '^appliance' "$KIT/page" | sort || true)
[ "$code" = 200 ] && [ "$got" = "$want" ] && pass "0.21 over SNMPv3 (authPriv, SHA, AES): every status as snmpwalk has them" \
  || fail "0.21 over SNMPv3: HTTP $code: $(head -c 1000 "$KIT/page")"
code=$(scrape appliance "$wrong_port")
[ "$code" != 200 ] && pass "0.21 over SNMPv3 with a wrong passphrase: refused (HTTP $code)" \
  || fail "0.21 over SNMPv3 with a wrong passphrase: HTTP 200"
v3get() {  # v3get AUTH_PASSPHRASE SECURITY_LEVEL OID
  _snmp_env snmpget -v3 -l "$2" -u monitor -a SHA -A "$1" -x AES -X "$priv_pass" -On -t 5 -r 0 "$SNMPD_PEER" "$3" 2>&1
}
out=$(v3get "$auth_pass" authNoPriv .1.3.6.1.4.1.61492.4.2.1.2.1.1.2.1 || true)
[[ $out != *STRING* ]] && pass "the user without privacy: refused" || fail "the user without privacy: $out"
out=$(v3get "$auth_pass" authPriv .1.3.6.1.2.1.1.3.0 || true)
[[ $out != *Timeticks* ]] && pass "the user sees nothing outside the subtree" || fail "the user outside the subtree: $out"
if out=$(_snmp_env snmpset -v3 -l authPriv -u monitor -a SHA -A "$auth_pass" -x AES -X "$priv_pass" -t 5 -r 0 \
           "$SNMPD_PEER" .1.3.6.1.4.1.61492.4.2.1.2.2.1.3.1.1 s x 2>&1); then
  fail "the user may set: $out"
else
  pass "the user may not set"
fi

# Each secret file, as its command made it, is closed to other users.
if [ -z "$KIT_USERNS" ]; then
  for f in /var/lib/snmp/snmpd.conf /etc/snmp/snmpd.conf.d/monitoring.conf /etc/prometheus/snmp-0.21.yml; do
    if runuser -u nobody -- cat "$f" >/dev/null 2>&1; then fail "nobody reads $f"
    else pass "$f: $(stat -c '%a %U:%G' "$f"), nobody cannot read it"; fi
  done
fi
# Passphrases that snmpd or the files would not keep as typed are refused
# with the reason, and nothing is written.
while IFS='|' read -r typed reason; do
  rm -f "$KIT/refused.yml"
  if out=$(printf '%b\n%s\n' "$typed" "$priv_pass" | "$share/write-credentials" -g root exporter-0.21 "$KIT/refused.yml" 2>&1) ||
     [ -e "$KIT/refused.yml" ] || [[ $out != *"refused: $reason"* ]]; then
    fail "write-credentials with '$typed': $out"
  else
    pass "write-credentials refuses '$typed': $out"
  fi
done <<'CASES'
ab\\cdefgh1|it holds a backslash
ab"cdefgh1|it holds a double quote
 abcdefgh1|it begins or ends with a blank
abcdefgh1 |it begins or ends with a blank
abcdefg|fewer than 8 characters
CASES

# check_appliance_status with the README's snmp.conf folder (here group
# Debian-snmp: this machine has no nagios): every outcome from one table.
conf=$KIT/nagios
printf '%s\n%s\n' "$auth_pass" "$priv_pass" | "$share/write-credentials" -g root check "$conf" 2>/dev/null \
  || fail "write-credentials check"
[ "$(stat -c '%a' "$conf") $(stat -c '%a' "$conf/snmp.conf")" = "750 640" ] && pass "the check's folder 750, its snmp.conf 640" \
  || fail "the check's folder and file: $(stat -c '%a' "$conf" "$conf/snmp.conf" | paste -sd' ')"
plugin=/usr/lib/nagios/plugins/check_appliance_status
while IFS=@ read -r name want_rc want_out args; do
  rc=0
  # shellcheck disable=SC2086 # the table's words
  out=$("$plugin" -H 127.0.0.1 -p "${peer#*:}" -C "$conf" -t 5 $args 2>&1) || rc=$?
  if [ "$rc" = "$want_rc" ] && [ "$(wc -l <<<"$out")" = 1 ] && [[ $out == $want_out ]]; then pass "check_appliance_status: $name: $out"
  else fail "check_appliance_status: $name: exit $rc, not $want_rc: $out"; fi
done <<'CASES'
running service by row and name@0@APPLIANCE OK - service dns (row 1.1) on 127.0.0.1: running | status=1;;1:1;-1;2@-r 1.1 -n dns
stopped service@2@APPLIANCE CRITICAL - service ntp (row 1.2) on 127.0.0.1: stopped | status=0;;1:1;-1;2@-r 1.2
another name at the row@2@APPLIANCE CRITICAL - service 1.1 on 127.0.0.1 is dns, not ntp (running) | status=1;;1:1;-1;2@-r 1.1 -n ntp
section other@2@APPLIANCE CRITICAL - section web (row 2) on 127.0.0.1: other: *| status=2;;1:1;-1;2@-r 2 -n web
no such row@2@APPLIANCE CRITICAL - no service at row 9.9 on 127.0.0.1*@-r 9.9
a bad row@3@APPLIANCE UNKNOWN - usage: *@-r 1.x
CASES
sed -i "s/$auth_pass/wrong-passphrase/" "$conf/snmp.conf"
rc=0; out=$("$plugin" -H 127.0.0.1 -p "${peer#*:}" -C "$conf" -t 5 -r 1.1 2>&1) || rc=$?
[ "$rc" = 3 ] && [[ $out == "APPLIANCE UNKNOWN - no answer from 127.0.0.1: "* ]] \
  && pass "check_appliance_status with a wrong passphrase: $out" || fail "a wrong passphrase: exit $rc: $out"
chmod 644 "$conf/snmp.conf"
rc=0; out=$("$plugin" -H 127.0.0.1 -p "${peer#*:}" -C "$conf" -r 1.1 2>&1) || rc=$?
[ "$rc" = 3 ] && [[ $out == *"readable by other users"* ]] \
  && pass "check_appliance_status refuses an snmp.conf others may read" || fail "a readable snmp.conf: exit $rc: $out"

# Who may ask the exporter, in a network namespace of its own (where users
# can be switched to: the files' groups are real).
if [ -z "$KIT_USERNS" ]; then
  . "$here/exporter-exposure.sh"
  exposure_out=$(unshare -n bash -c 'ip link set lo up
    failures=0
    pass() { echo "ok: $1"; }
    fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
    . "$1/readme-blocks.sh"; . "$1/exporter-exposure.sh"
    exposure_check "$2" snmp-0.21.yml "" "$3"
    exit $failures' - "$here" "$readme" "$KIT" 2>&1) || failures=$((failures + $?))
  echo "$exposure_out"
  # Prometheus' jobs with the README's lines for the remote exporter, on
  # the files made above: promtool accepts them.
  python3 - "$share/prometheus.yml" "$(readme_block "$readme" '    scheme: https')" >"$KIT/remote.yml" <<'PY'
import sys
text, lines = open(sys.argv[1]).read(), sys.argv[2] + "\n"
text = text.replace("    metrics_path: /snmp\n", "    metrics_path: /snmp\n" + lines, 1)
text = text.replace("  - job_name: snmp-exporter\n", "  - job_name: snmp-exporter\n" + lines, 1)
print(text.replace("127.0.0.1:9116", "192.0.2.5:9116"), end="")
PY
  cp "$share/alerts.yml" "$KIT/"
  if [ "$(grep -c '^    scheme: https$' "$KIT/remote.yml")" = 2 ] && out=$(promtool check config "$KIT/remote.yml" 2>&1); then
    pass "promtool accepts prometheus.yml with the README's lines for a remote exporter"
  else
    fail "prometheus.yml with the README's lines for a remote exporter: $out"
  fi
fi

# The version lines, a module of their own: 0.21 cannot take the value that
# is not UTF-8 (this is why they are apart), and takes the others.
code=$(scrape appliance_version)
[ "$code" = 500 ] && pass "version module: HTTP 500 on a value that is not UTF-8, as 0.21 does" \
  || fail "version module answers HTTP $code with a value that is not UTF-8: $(head -c 500 "$KIT/page")"
kit_version 'Model: LB-2\nFirmware: 2.4.1\nno separator\nBoot: 2.4.1\n'
snmpd_stop
snmpd_start
peer=${SNMPD_PEER#udp:}
code=$(scrape appliance_version)
got=$(grep -a '^appliance' "$KIT/page" | sort || true)
want='applianceVersionValue{applianceVersionLine="1",applianceVersionValue="LB-2"} 1
applianceVersionValue{applianceVersionLine="2",applianceVersionValue="2.4.1"} 1
applianceVersionValue{applianceVersionLine="3",applianceVersionValue="2.4.1"} 1'
[ "$code" = 200 ] && [ "$got" = "$want" ] && pass "version module: every line, numbered, equal values apart" \
  || fail "version module: HTTP $code: $got"

# The monitoring community sees this subtree and nothing else.
community=$(awk '$1 == "rocommunity" {print $2}' /etc/snmp/snmpd.conf.d/monitoring.conf)
if [ -n "$community" ] &&
   [ "$(snmp snmpwalk -c "$community" -Oqx "$SNMPD_PEER" .1.3.6.1.4.1.61492.4.2.1.2)" = "$(cat "$KIT/walk")" ] &&
   ! snmp snmpget -c "$community" "$SNMPD_PEER" .1.3.6.1.2.1.1.3.0 | grep -q Timeticks; then
  pass "monitoring community: this subtree, read-only, nothing else"
else
  fail "monitoring community '$community': $(cat /etc/snmp/snmpd.conf.d/monitoring.conf)"
fi
if out=$(snmp snmpset -c "$community" "$SNMPD_PEER" .1.3.6.1.4.1.61492.4.2.1.2.2.1.3.1.1 s x 2>&1); then
  fail "monitoring community may set: $out"
else
  pass "monitoring community may not set"
fi

# check_snmp, as service-status-agent(8) shows it: service 1.2 (ntp) is
# stopped, 1.1 (dns) runs; by number, and by name with the row's name
# checked too, so that a changed listing does not go unnoticed.
S=.1.3.6.1.4.1.61492.4.2.1.2.2.1
check() {
  local name=$1 want_rc=$2 want_text=$3 rc=0 out
  shift 3
  out=$(MIBDIRS=/usr/share/snmp/mibs:$here/base-mibs SNMPCONFPATH=$SNMPD_DIR \
        /usr/lib/nagios/plugins/check_snmp -H 127.0.0.1 -p "${peer#*:}" -P 2c -C public "$@") || rc=$?
  if [ "$rc" = "$want_rc" ] && [[ "$out" == *"$want_text"* ]]; then pass "check_snmp $name"
  else fail "check_snmp $name: exit $rc, not $want_rc: $out"; fi
}
check "running service by number" 0 "SNMP OK - 1" -o "$S.4.1.1" -c 1:1
check "stopped service by number" 2 "SNMP CRITICAL - *0*" -o "$S.4.1.2" -c 1:1
check "running service by name" 0 "SNMP OK - dns 1" -m APPLIANCE-STATUS-MIB \
  -o applianceServiceName.1.1,applianceServiceStatus.1.1 -s dns -c ,1:1
check "stopped service by name" 2 "SNMP CRITICAL - ntp *0*" -m APPLIANCE-STATUS-MIB \
  -o applianceServiceName.1.2,applianceServiceStatus.1.2 -s ntp -c ,1:1
check "running service, another name at its row" 2 "SNMP CRITICAL - *dns* 1" -m APPLIANCE-STATUS-MIB \
  -o applianceServiceName.1.1,applianceServiceStatus.1.1 -s ntp -c ,1:1
# Over SNMPv3 as the README shows it, with the test's passphrases for the
# macros; a wrong one fails the check.
check_v3() {
  local name=$1 want_rc=$2 want_text=$3 rc=0 out
  shift 3
  out=$(MIBDIRS=/usr/share/snmp/mibs:$here/base-mibs SNMPCONFPATH=$SNMPD_DIR \
        /usr/lib/nagios/plugins/check_snmp -H 127.0.0.1 -p "${peer#*:}" -P 3 -L authPriv -U monitor \
          -a SHA -x AES -X "$priv_pass" "$@" 2>&1) || rc=$?
  if [ "$rc" = "$want_rc" ] && [[ "$out" == *"$want_text"* ]]; then pass "check_snmp over SNMPv3: $name"
  else fail "check_snmp over SNMPv3: $name: exit $rc, not $want_rc: $out"; fi
}
check_v3 "stopped service by name" 2 "SNMP CRITICAL - ntp *0*" -A "$auth_pass" -m APPLIANCE-STATUS-MIB \
  -o applianceServiceName.1.2,applianceServiceStatus.1.2 -s ntp -c ,1:1
check_v3 "running service by number" 0 "SNMP OK - 1" -A "$auth_pass" -o "$S.4.1.1" -c 1:1
check_v3 "a wrong passphrase" 3 "" -A wrong-passphrase -o "$S.4.1.1" -c 1:1

if out=$(promtool check rules "$share/alerts.yml" 2>&1); then pass "promtool check rules"
else fail "promtool check rules: $out"; fi

# An snmpd that does not answer fails the scrape, which the alert rules
# count on (up == 0).
snmpd_stop
code=$(scrape)
[ "$code" != 200 ] && pass "scrape fails without snmpd (HTTP $code)" \
  || fail "scrape without snmpd answers HTTP 200"

finish
