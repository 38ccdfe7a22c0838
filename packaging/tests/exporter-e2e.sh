#!/usr/bin/env bash
# The monitoring files against Debian 12's tools: Debian's snmpd with the
# installed appliance package's drop-in, Debian's prometheus-snmp-exporter
# 0.21 with the monitoring package's snmp-0.21.yml on 127.0.0.1, its pages
# checked against snmpwalk; the SNMPv3 user of the drop-in's instructions
# through a module of 0.21 made for it, and through check_snmp; check_snmp
# as the manual page shows it; the alert rules through promtool. The listing repeats a section name and holds
# a section and a service name that are not UTF-8; two version lines hold
# the same value and one is not UTF-8.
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
{ dropin_step "$dropin" 3 | grep -v '^agentaddress'; dropin_v2c "$dropin" | sed 's|192.0.2.0/24|127.0.0.1|'; } \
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
# file of snmpd's alone; through 0.21 with both modules of a copy of
# generator-0.21.yml given the user as the README says, the same page as
# the community's. With a wrong passphrase the scrape fails.
if grep -q "$auth_pass\\|$priv_pass" "$KIT/create.out"; then fail "the user's commands print a passphrase"
else pass "the user's commands print no passphrase"; fi
mode=$(stat -c '%a %U' /var/lib/snmp/snmpd.conf)
want_mode="600 Debian-snmp"
[ -n "$KIT_USERNS" ] && want_mode="600 root"
[ "$mode" = "$want_mode" ] && pass "the user's file: mode and owner $mode" || fail "the user's file: $mode"
v3_module() {  # v3_module AUTH_PASSPHRASE OUT_DIR
  mkdir -p "$2"
  awk -v a="$1" -v p="$priv_pass" '{ print }
    /^  appliance(_version)?:$/ {
      print "    version: 3"; print "    auth:"; print "      username: monitor"
      print "      security_level: authPriv"; print "      auth_protocol: SHA"
      print "      password: " a; print "      priv_protocol: AES"; print "      priv_password: " p
    }' "$share/generator-0.21.yml" >"$2/generator-0.21.yml"
  "$share/make-snmp-yml" "$2/generator-0.21.yml" "$2" "$share/mibs" "$here/base-mibs" 2>"$2/make.log" \
    || { cat "$2/make.log"; fail "make-snmp-yml with the SNMPv3 user"; }
}
v3_module "$auth_pass" "$KIT/v3"
v3_module wrong-passphrase "$KIT/v3-wrong"
main_port=$port
start_exporter "$KIT/v3/snmp-0.21.yml"
v3_port=$port
start_exporter "$KIT/v3-wrong/snmp-0.21.yml"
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
