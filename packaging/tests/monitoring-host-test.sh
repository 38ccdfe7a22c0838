#!/usr/bin/env bash
# A Debian 13 monitoring host and appliance in one debootstrapped amd64 root
# (cached as a tarball): both packages installed with dpkg -i, snmpd started
# as Debian's unit starts it and opened to the monitoring host by following
# the drop-in's instructions to the letter (an SNMPv3 user), Debian 13's
# snmp_exporter over SNMPv3 and Prometheus with the shipped module, example
# configuration and alert rules, and check_snmp by name over SNMPv3. Then a
# listing change that moves a stopped service to another row, and an snmpd
# outage after it, as the alerts see them. The test's own network namespace
# holds the appliance's address 192.0.2.10, a monitoring host 192.0.2.20 and
# an outsider 198.51.100.7. The listing repeats a section name and holds a
# section name that is not UTF-8; two version values are equal and one is
# not UTF-8.
# Usage: monitoring-host-test.sh DEB_DIR MONITORING_DEB STANDIN CACHE_DIR BASE_MIBS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# libmnl0: the appliance package's one dependency besides the C library
# (dpkg -i fetches nothing).
packages=snmpd,snmp,prometheus-snmp-exporter,prometheus,monitoring-plugins-standard,python3-minimal,libmnl0,apache2-utils,openssl,procps

if [ -z "${MON_ROOT:-}" ]; then
  debdir=$(realpath "$1") mondeb=$(realpath "$2") standin=$(realpath "$3")
  cache=$(realpath -m "$4") base_mibs=$(realpath "$5")
  . "$here/../../testkit/kit.sh"
  . "$KIT_DIR/foreign-root.sh"
  if [ -n "$KIT_USERNS" ]; then
    echo "skipped: the root needs real root (its users need a full uid map)"
    exit 77
  fi
  start=$(date +%s)
  tarball=$(kit_foreign_root amd64 trixie "$packages")
  echo "root ready after $(($(date +%s) - start)) s"
  kit_foreign_unpack "$cache" "$tarball"
  cp "$(ls "$debdir"/appliance-snmp-tools_*_amd64.deb)" "$root/tmp/appliance.deb"
  cp "$mondeb" "$root/tmp/monitoring.deb"
  cp -r "$base_mibs" "$root/tmp/base-mibs"

  kit_listing 'net dns\nnet ntp\nweb\nnet dns\ncaf\351 bar\n'
  kit_service net exit 0
  kit_service net/dns exit 0
  kit_service net/ntp exit 1
  kit_service web exit 3
  kit_service "caf"$'\351' exit 0
  kit_service "caf"$'\351'/bar exit 0
  kit_foreign_standins "$standin"
  # The agent's clock, to bring its 10-minute reload of the listing now.
  install -m 644 "$(dirname "$standin")/fake_clock.so" "$root/tmp/fake_clock.so"
  echo "0 -" >"$root/tmp/clock"
  mkdir -p "$root/usr/share/factory"
  printf 'Model: LB-2\nFirmware: 2.4.1\nVendor: Soci\351t\351 X\nBoot: 2.4.1\n' >"$root/usr/share/factory/version"

  export MON_ROOT=$root
  kit_foreign_ns native bash "$0"
  exit
fi

# Inside: root of the test's namespaces.
r=$MON_ROOT
mount -t proc proc "$r/proc"
# A command in the root; started with & as a simple command, its pid is the
# program's (chroot and env exec it).
root_cmd=(chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root)
in_root() { "${root_cmd[@]}" "$@"; }
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
# wait_for SECONDS CMD...: until CMD succeeds, at most SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# The network, on this namespace's loopback device: the appliance, a host of
# the monitoring network, an outsider. Clients pick their source address.
ip addr add 192.0.2.10/24 dev lo
ip addr add 192.0.2.20/24 dev lo
ip addr add 198.51.100.7/24 dev lo

in_root dpkg-divert --quiet --local --no-rename --add /usr/sbin/service
install -m 755 "$r/tmp/service" "$r/usr/sbin/service"
for deb in appliance monitoring; do
  if in_root dpkg -i "/tmp/$deb.deb" >"$r/tmp/$deb.log" 2>&1; then
    pass "dpkg -i $deb package"
  else
    cat "$r/tmp/$deb.log"; fail "dpkg -i $deb package"; exit 1
  fi
done
share=/usr/share/appliance-snmp-monitoring

# The drop-in's instructions, as written: the command of step 1, the user
# of step 2 (snmpd is not running yet; the passphrases on standard input,
# as typed), the file of step 3.
. "$here/dropin-steps.sh"
dropin=$r/etc/snmp/snmpd.conf.d/appliance-snmp-tools.conf
auth_pass=auth-passphrase-1 priv_pass=priv-passphrase-2
step1=$(dropin_step "$dropin" 1)
step2=$(dropin_step "$dropin" 2 | grep -v '^systemctl ')
in_root bash -e -c "$(dropin_step "$dropin" 3)"
dropin_step "$dropin" 4 >"$r/etc/snmp/snmpd.conf.d/monitoring.conf"
[ -n "$step1" ] && [ -n "$step2" ] && [ "$(wc -l <"$r/etc/snmp/snmpd.conf.d/monitoring.conf")" = 3 ] \
  || { fail "the drop-in's instructions are not where the test looks"; exit 1; }
in_root sh -c "$step1"
publics=$(grep -E '^rocommunity6? +public' "$r/etc/snmp/snmpd.conf" | awk '{print $3}' | paste -sd' ')
[ "$publics" = "127.0.0.1 ::1" ] && pass "public limited to 127.0.0.1 and ::1" || fail "public lines name: $publics"
printf '%s\n%s\n' "$auth_pass" "$priv_pass" | in_root bash -e -c "$step2" >"$r/tmp/user.out" 2>&1 \
  || { cat "$r/tmp/user.out"; fail "the drop-in's commands that create the user"; }
user_file=$r/var/lib/snmp/snmpd.conf
mode=$(in_root stat -c '%a %U:%G' /var/lib/snmp/snmpd.conf)
[ "$mode" = "600 Debian-snmp:Debian-snmp" ] && pass "the user's file: $mode" || fail "the user's file: $mode"
grep -q "$auth_pass\|$priv_pass" "$r/tmp/user.out" && fail "creating the user prints a passphrase" \
  || pass "creating the user prints no passphrase"
# The agent on the kit's clock (see above); the rest of the drop-in as
# shipped.
sed -i 's|^pass_persist \(\S*\) /usr/sbin/service-status-agent$|pass_persist \1 /usr/bin/env LD_PRELOAD=/tmp/fake_clock.so FAKE_CLOCK_FILE=/tmp/clock /usr/sbin/service-status-agent|' "$dropin"
grep -q 'fake_clock.so' "$dropin" || fail "the drop-in has no pass_persist line for the status agent"

# snmpd as Debian's unit starts it.
exec_start=$(sed -n 's/^ExecStart=//p' "$r/usr/lib/systemd/system/snmpd.service")
mkdir -p "$r/run/snmpd"
start_snmpd() {
  # A simple command, so that its pid is snmpd's (chroot and env exec it).
  # shellcheck disable=SC2086 # the unit's words
  chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root $exec_start \
    >>"$r/tmp/snmpd.out" 2>&1 &
  snmpd_pid=$!
  pids+=("$snmpd_pid")
  wait_for 30 get -c public 127.0.0.1 .1.3.6.1.2.1.1.1.0 || { fail "snmpd does not answer"; cat "$r/tmp/snmpd.out"; exit 1; }
}
get() { snmpget -m "" -v2c -t 1 -r 0 -Ovq "$@" 2>&1; }
start_snmpd

# Who may see what, from which address.
S=.1.3.6.1.4.1.61492.4.2.1
sys=.1.3.6.1.2.1.1.1.0
refused() { ! get --clientaddr="$1" -c "$2" "$3" "$4" >/dev/null; }
sees() { get --clientaddr="$1" -c "$2" "$3" "$4" | grep -qv 'No Such\|Timeout'; }
v3() {  # v3 TOOL FROM AUTH_PASSPHRASE ARGS...: as the user, from FROM
  local tool=$1 from=$2 a=$3
  shift 3
  $tool -m "" -v3 -l authPriv -u monitor -a SHA -A "$a" -x AES -X "$priv_pass" -t 2 -r 0 -On \
    --clientaddr="$from" "$@" 2>&1
}
v3_sees() { v3 snmpget "$1" "$2" 192.0.2.10 "$3" | grep -q 'STRING'; }
v3_refused() { ! v3 snmpget "$1" "$2" 192.0.2.10 "$3" | grep -q 'STRING'; }
check_access() {
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
check_access "public on 127.0.0.1: sysDescr" sees 127.0.0.1 public 127.0.0.1 $sys
check_access "public on ::1: the subtree" sees ::1 public udp6:[::1] $S.1.1
check_access "public from 198.51.100.7: refused" refused 198.51.100.7 public 192.0.2.10 $sys
check_access "public from 198.51.100.7, the subtree: refused" refused 198.51.100.7 public 192.0.2.10 $S.1.1
check_access "public from 192.0.2.20: refused" refused 192.0.2.20 public 192.0.2.10 $S.1.1
check_access "SNMPv2c from 192.0.2.20 with the user's name: refused" refused 192.0.2.20 monitor 192.0.2.10 $S.2.1.1.2.1
check_access "the user from 192.0.2.20: the subtree" v3_sees 192.0.2.20 "$auth_pass" $S.2.1.1.2.1
check_access "a stranger with a wrong passphrase from 198.51.100.7: refused" \
  v3_refused 198.51.100.7 wrong-passphrase $S.2.1.1.2.1
check_access "the user from 192.0.2.20 with a wrong passphrase: refused" \
  v3_refused 192.0.2.20 wrong-passphrase $S.2.1.1.2.1
out=$(snmpget -m "" -v3 -l authNoPriv -u monitor -a SHA -A "$auth_pass" -t 2 -r 0 --clientaddr=192.0.2.20 \
        192.0.2.10 $S.2.1.1.2.1 2>&1 || true)
[[ $out != *STRING* ]] && pass "the user without privacy: refused" || fail "the user without privacy: $out"
outside=$(v3 snmpwalk 192.0.2.20 "$auth_pass" 192.0.2.10 .1 | grep -v "^$S\." || true)
[ -z "$outside" ] && pass "the user sees nothing outside the subtree" \
  || fail "the user sees: $(head -3 <<<"$outside")"
if v3 snmpset 192.0.2.20 "$auth_pass" 192.0.2.10 $S.2.2.1.3.1.1 s x >/dev/null; then
  fail "the user may set"
else
  pass "the user may not set"
fi
grep -q "$auth_pass\|$priv_pass" "$user_file" && fail "the passphrases are still in $user_file while snmpd runs" \
  || pass "snmpd keeps keys, not the passphrases"

# The shipped module is what Debian 13's generator makes of generator.yml,
# and the exporter loads it; the rules pass their tests under Debian 13's
# promtool.
mkdir -p "$r/tmp/made"
if in_root "$share/make-snmp-yml" "$share/generator.yml" /tmp/made "$share/mibs" /tmp/base-mibs \
     >"$r/tmp/made.log" 2>&1 && cmp -s "$r/tmp/made/snmp.yml" "$r$share/snmp.yml"; then
  pass "snmp.yml is what Debian 13's generator makes of generator.yml"
else
  fail "make-snmp-yml with Debian 13's generator: $(cat "$r/tmp/made.log"; diff "$r$share/snmp.yml" "$r/tmp/made/snmp.yml" 2>&1 | head -20)"
fi
if in_root prometheus-snmp-exporter --dry-run --config.file="$share/snmp.yml" >"$r/tmp/dry.log" 2>&1; then
  pass "snmp_exporter $(in_root prometheus-snmp-exporter --version 2>&1 | awk 'NR==1 {print $3}') --dry-run loads snmp.yml"
else
  fail "snmp_exporter --dry-run: $(cat "$r/tmp/dry.log")"
fi
if out=$(in_root sh -c "cd $share && promtool test rules alerts-test.yml" 2>&1); then
  pass "promtool test rules (Prometheus $(in_root prometheus --version 2>&1 | awk 'NR==1 {print $3}'))"
else
  fail "promtool test rules: $out"
fi

# The monitoring host as the README sets it up: the SNMPv3 user in an auth
# file made by write-credentials, the passphrases typed (and a stranger's
# auth added with a wrong one), the exporter with the README's ARGS.
. "$here/readme-blocks.sh"
readme=$here/../../README.md
make_auth=$(readme_block "$readme" "$share/write-credentials exporter ")
printf '%s\n%s\n' "$auth_pass" "$priv_pass" | in_root bash -e -c "$make_auth" >"$r/tmp/cred.out" 2>&1 \
  || fail "the README's $make_auth: $(cat "$r/tmp/cred.out")"
want=$(readme_block "$readme" auths: | sed -e "s/the-authentication-passphrase/$auth_pass/" -e "s/the-privacy-passphrase/$priv_pass/")
[ "$(cat "$r/etc/prometheus/appliance-auth.yml")" = "$want" ] && pass "the auth file is the README's, with the passphrases typed" \
  || fail "the auth file differs from the README's: $(diff <(echo "$want") "$r/etc/prometheus/appliance-auth.yml")"
printf '%s\n%s\n' wrong-passphrase "$priv_pass" \
  | in_root "$share/write-credentials" -a stranger exporter /etc/prometheus/appliance-auth.yml 2>>"$r/tmp/cred.out" \
  || fail "write-credentials adding an auth: $(cat "$r/tmp/cred.out")"
grep -q "$auth_pass\\|$priv_pass" "$r/tmp/cred.out" && fail "write-credentials prints a passphrase"
read -r -a exporter_args <<<"$(readme_args "$readme" snmp.yml)"
"${root_cmd[@]}" prometheus-snmp-exporter "${exporter_args[@]}" >"$r/tmp/exporter.log" 2>&1 &
exporter_pid=$!
pids+=("$exporter_pid")
wait_for 30 curl -fs http://127.0.0.1:9116/ || { fail "snmp_exporter does not start"; cat "$r/tmp/exporter.log"; exit 1; }
page=$r/tmp/page
code=$(curl -s -o "$page" -w '%{http_code}' 'http://127.0.0.1:9116/snmp?target=192.0.2.10&module=appliance&auth=appliance')
[ "$code" = 200 ] && pass "scrape through snmp_exporter over SNMPv3: HTTP 200" || fail "scrape: HTTP $code: $(head -c 2000 "$page")"
want='applianceSectionStatus{applianceSectionIndex="1",applianceSectionName="net"} 1
applianceSectionStatus{applianceSectionIndex="2",applianceSectionName="web"} 2
applianceSectionStatus{applianceSectionIndex="3",applianceSectionName="net"} 1
applianceSectionStatus{applianceSectionIndex="4",applianceSectionName="caf�"} 1
applianceServiceStatus{applianceSectionName="caf�",applianceServiceIndex="1",applianceServiceName="bar",applianceServiceSectionIndex="4"} 1
applianceServiceStatus{applianceSectionName="net",applianceServiceIndex="1",applianceServiceName="dns",applianceServiceSectionIndex="1"} 1
applianceServiceStatus{applianceSectionName="net",applianceServiceIndex="1",applianceServiceName="dns",applianceServiceSectionIndex="3"} 1
applianceServiceStatus{applianceSectionName="net",applianceServiceIndex="2",applianceServiceName="ntp",applianceServiceSectionIndex="1"} 0
applianceVersionValue{applianceVersionLine="1",applianceVersionValue="LB-2"} 1
applianceVersionValue{applianceVersionLine="2",applianceVersionValue="2.4.1"} 1
applianceVersionValue{applianceVersionLine="3",applianceVersionValue="Soci�t� X"} 1
applianceVersionValue{applianceVersionLine="4",applianceVersionValue="2.4.1"} 1'
got=$(grep -a '^appliance' "$page" | LC_ALL=C sort)
[ "$got" = "$(LC_ALL=C sort <<<"$want")" ] && pass "every status and version line by readable name" \
  || fail "the exporter's page (< page, > want):
$(diff <(echo "$got") <(LC_ALL=C sort <<<"$want") | grep '^[<>]')"
code=$(curl -s -o "$page" -w '%{http_code}' 'http://127.0.0.1:9116/snmp?target=192.0.2.10&module=appliance&auth=stranger')
[ "$code" != 200 ] && pass "the exporter with a wrong passphrase: refused (HTTP $code)" \
  || fail "the exporter with a wrong passphrase: HTTP 200"

# check_snmp over SNMPv3, as the manual page shows it, from the monitoring
# host, with the test's passphrases for the macros.
check() {
  local name=$1 want_rc=$2 want_text=$3 rc=0 out
  shift 3
  out=$(in_root env MIBDIRS="$share/mibs:/tmp/base-mibs" /usr/lib/nagios/plugins/check_snmp \
          -H 192.0.2.10 -P 3 -L authPriv -U monitor -a SHA -A "$auth_pass" -x AES -X "$priv_pass" "$@" 2>&1) || rc=$?
  if [ "$rc" = "$want_rc" ] && [[ "$out" == *"$want_text"* ]]; then pass "check_snmp $name: $out"
  else fail "check_snmp $name: exit $rc, not $want_rc: $out"; fi
}
check "running service by name" 0 "dns" -m APPLIANCE-STATUS-MIB \
  -o applianceServiceName.1.1,applianceServiceStatus.1.1 -s dns -c ,1:1
check "stopped service by name" 2 "ntp" -m APPLIANCE-STATUS-MIB \
  -o applianceServiceName.1.2,applianceServiceStatus.1.2 -s ntp -c ,1:1
check "stopped service by number" 2 "0" -o $S.2.2.1.4.1.2 -c 1:1

# The appliance's check as the README makes it, for Nagios's group: the
# user's snmp.conf in a folder of its own, read by snmpget alone.
in_root useradd --system --user-group --no-create-home nagios
make_conf=$(readme_block "$readme" "$share/write-credentials check ")
printf '%s\n%s\n' "$auth_pass" "$priv_pass" | in_root bash -e -c "$make_conf" >"$r/tmp/cred.out" 2>&1 \
  || fail "the README's $make_conf: $(cat "$r/tmp/cred.out")"
as_nagios() { in_root runuser -u nagios -- "$@"; }
plugin=/usr/lib/nagios/plugins/check_appliance_status
printed=$(readme_block "$readme" "check_appliance_status ")
# shellcheck disable=SC2086 # the README's words
rc=0; out=$(as_nagios $plugin ${printed#check_appliance_status }) || rc=$?
[ "$rc" = 2 ] && [ "$out" = "APPLIANCE CRITICAL - service ntp (row 1.2) on 192.0.2.10: stopped | status=0;;1:1;-1;2" ] \
  && pass "check_appliance_status as the README prints it, as nagios: $out" || fail "check_appliance_status: exit $rc: $out"
rc=0; out=$(as_nagios $plugin -H 192.0.2.10 -r 1.1 -n dns) || rc=$?
[ "$rc" = 0 ] && pass "check_appliance_status, a running service: $out" || fail "check_appliance_status 1.1: exit $rc: $out"

# Each secret file, as its command made it, is closed to other users.
for f in /var/lib/snmp/snmpd.conf /etc/snmp/snmpd.conf.d/monitoring.conf /etc/prometheus/appliance-auth.yml \
         /etc/nagios/appliance-snmp/snmp.conf; do
  if in_root runuser -u nobody -- cat "$f" >/dev/null 2>&1; then fail "nobody reads $f"
  else pass "$f: $(in_root stat -c '%a %U:%G' "$f"), nobody cannot read it"; fi
done

# What nobody's ps shows while a check waits for its answer (snmpd held
# stopped for it): snmpget with no secret for check_appliance_status; for
# check_snmp the passphrases, until /proc hides other users' processes.
ps_during() {  # ps_during CHECK...: nobody's ps lines of the checks and snmpget during CHECK
  local pid seen=$r/tmp/ps.seen
  : >"$seen"
  kill -STOP "$snmpd_pid"
  "$@" >"$r/tmp/check.out" 2>&1 &
  pid=$!
  for _ in $(seq 20); do
    in_root runuser -u nobody -- ps -eo args 2>/dev/null | grep -E 'snmpget|check_snmp|check_appliance' \
      | grep -v '^grep ' >>"$seen" || true
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  kill -CONT "$snmpd_pid"
  sort -u "$seen"
}
seen=$(ps_during as_nagios $plugin -H 192.0.2.10 -r 1.2 -t 3)
if ! grep -q '^snmpget ' <<<"$seen"; then fail "nobody's ps never showed the check's snmpget: $seen; $(cat "$r/tmp/check.out")"
elif grep -q "$auth_pass\|$priv_pass" <<<"$seen"; then fail "nobody's ps shows a passphrase: $seen"
else pass "nobody's ps during check_appliance_status: no secret in: $seen"; fi
snmp_check=(in_root /usr/lib/nagios/plugins/check_snmp -H 192.0.2.10 -P 3 -L authPriv -U monitor -a SHA
            -A "$auth_pass" -x AES -X "$priv_pass" -t 3 -o $S.2.2.1.4.1.2 -c 1:1)
seen=$(ps_during "${snmp_check[@]}")
grep -q "check_snmp .*$auth_pass" <<<"$seen" && pass "nobody's ps during check_snmp shows its passphrases, as the README says" \
  || fail "nobody's ps during check_snmp: '$seen'"
mount -o remount,hidepid=invisible "$r/proc"
seen=$(ps_during "${snmp_check[@]}")
[ -z "$seen" ] && pass "with /proc mounted hidepid=invisible nobody sees neither check_snmp nor snmpget" || fail "hidepid=invisible: $seen"
mount -o remount,hidepid=off "$r/proc"

# Who may ask the exporter: the README's ARGS on 127.0.0.1 alone, a foreign
# address refused; behind its web configuration, 401 without the password.
. "$here/exporter-exposure.sh"
kill "$exporter_pid"; wait "$exporter_pid" 2>/dev/null || true
exposure_check "$readme" snmp.yml "$r" "$r/tmp" "${root_cmd[@]}"
# From here on Prometheus scrapes every 5 s with a 4 s timeout, so the
# module's budget shrinks with it (2 s: 1 s and one retry), as the README
# has the scrape timeout follow the exporter's budget.
sed -e 's/^\( *timeout:\) 20s$/\1 1s/' "$r$share/snmp.yml" >"$r/tmp/snmp-fast.yml"
grep -q 'timeout: 1s' "$r/tmp/snmp-fast.yml" || fail "snmp.yml has no timeout of 20 s to shorten"
"${root_cmd[@]}" prometheus-snmp-exporter "${exporter_args[@]/#--config.file=$share\/snmp.yml/--config.file=/tmp/snmp-fast.yml}" \
  >"$r/tmp/exporter.log" 2>&1 &
exporter_pid=$!
pids+=("$exporter_pid")
wait_for 30 curl -fs http://127.0.0.1:9116/ || fail "snmp_exporter does not start again"

# Prometheus with the example configuration: the appliance's address and
# the auth are the operator's edits. To see alerts fire within the test,
# it scrapes and evaluates every 5 s and the rules wait 30 s (snmpd and
# the exporter 20 s) rather than minutes; the expressions are the shipped
# ones.
cp "$r$share/prometheus.yml" "$r$share/alerts.yml" "$r/etc/prometheus/"
sed -i -e 's/appliance1\.example\.org/192.0.2.10/' -e 's/^\(  *\)# auth: \[appliance\]/\1auth: [appliance]/' \
  "$r/etc/prometheus/prometheus.yml"
grep -q 'auth: \[appliance\]' "$r/etc/prometheus/prometheus.yml" || fail "prometheus.yml has no auth line to enable"
in_root promtool check config /etc/prometheus/prometheus.yml >"$r/tmp/promtool.log" 2>&1 \
  && pass "promtool check config" || fail "promtool check config: $(cat "$r/tmp/promtool.log")"
sed -i -e 's/^\(  scrape_interval:\) 60s/\1 5s/' -e 's/^\(  scrape_timeout:\) 55s/\1 4s/' \
  -e 's/^\(  evaluation_interval:\) 60s/\1 5s/' "$r/etc/prometheus/prometheus.yml"
sed -i -e 's/^\(  *for:\) 5m$/\1 30s/' -e 's/^\(  *for:\) 2m$/\1 20s/' "$r/etc/prometheus/alerts.yml"
[ "$(grep -c 'for: [0-9]*m$' "$r/etc/prometheus/alerts.yml")" = 0 ] || fail "alerts.yml: a for this test does not shorten"
mkdir -p "$r/tmp/tsdb"
in_root prometheus --enable-feature=extra-scrape-metrics --config.file=/etc/prometheus/prometheus.yml --storage.tsdb.path=/tmp/tsdb \
  --web.listen-address=127.0.0.1:9090 >"$r/tmp/prometheus.log" 2>&1 &
pids+=($!)
query() {
  curl -sG http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" \
    | python3 -c 'import json, sys
a = json.load(sys.stdin)
if a["status"] != "success": sys.exit(a.get("error"))
print("\n".join(sorted(e["value"][1] for e in a["data"]["result"])))'
}
# firing ALERTNAME: "LABEL=VALUE,... activeAt" of each firing alert of that
# name, the labels but alertname, job, severity and instance, sorted.
firing() {
  curl -s http://127.0.0.1:9090/api/v1/alerts | python3 -c 'import json, sys
a = json.load(sys.stdin)
skip = {"alertname", "job", "severity", "instance"}
for e in sorted(a["data"]["alerts"], key=lambda e: sorted(e["labels"].items())):
    if e["labels"]["alertname"] == sys.argv[1] and e["state"] == "firing":
        print(",".join("%s=%s" % kv for kv in sorted(e["labels"].items()) if kv[0] not in skip), e["activeAt"])' "$1"
}
description() {
  curl -s http://127.0.0.1:9090/api/v1/alerts | python3 -c 'import json, sys
for e in json.load(sys.stdin)["data"]["alerts"]:
    if e["labels"]["alertname"] == sys.argv[1] and e["labels"].get(sys.argv[2]) == sys.argv[3]:
        print(e["annotations"]["description"])' "$@"
}
scraped() { [ "$(query 'count(up == 1)')" = 2 ]; }
if wait_for 60 scraped; then
  pass "Prometheus scrapes the appliance and the exporter: up == 1 for both"
else
  fail "up: $(query 'up')"; tail -20 "$r/tmp/prometheus.log"
fi
v=$(query 'applianceServiceStatus{applianceSectionName="net",applianceServiceName="ntp"}')
[ "$v" = 0 ] && pass "ntp of section net by name in Prometheus: 0" || fail "ntp of section net: '$v'"
v=$(query 'count(applianceSectionStatus{applianceSectionName="net"})')
[ "$v" = 2 ] && pass "two sections named net" || fail "sections named net: '$v'"
v=$(query 'applianceVersionValue{applianceVersionValue="Soci\ufffdt\ufffd X"}')
[ "$v" = 1 ] && pass "the version value that is not UTF-8, as U+FFFD" || fail "version value not UTF-8: '$v'"
v=$(query 'count(up{job="appliance-snmp",exporter="127.0.0.1:9116"})')
[ "$v" = 1 ] && pass "the appliance is labelled with its exporter" || fail "the appliance's exporter label: '$v'"

# The stopped ntp (row 1.2) and the section web (row 2, status 2) fire.
ntp_firing() { firing ApplianceServiceNotRunning | grep -q 'applianceServiceName=ntp,'; }
wait_for 90 ntp_firing || fail "ntp's alert does not fire: $(firing ApplianceServiceNotRunning)"
services=$(firing ApplianceServiceNotRunning)
sections=$(firing ApplianceSectionNotRunning)
[ "$(cut -d' ' -f1 <<<"$services")" = "applianceSectionName=net,applianceServiceName=ntp,exporter=127.0.0.1:9116" ] \
  && [ "$(cut -d' ' -f1 <<<"$sections")" = "applianceSectionName=web,exporter=127.0.0.1:9116" ] \
  && pass "one alert for ntp, one for section web, keyed by names" || fail "firing: $services / $sections"
v=$(query 'ALERTS{alertname=~"ApplianceSnmpDown|ApplianceExporterDown|ApplianceScrapeTimeout|ApplianceStatusTablesEmpty"}')
[ -z "$v" ] && pass "no SNMP, exporter, overrun or empty-table alert" || fail "alerts: $v"

# The listing changes: the first "net dns" goes, so ntp moves from row 1.2
# to 1.1 and web from 2 to... stays 2; the agent reloads at its next
# request once its clock has passed 10 minutes. ntp's alert is the same
# alert throughout: firing, with the activeAt it had.
printf '%b' 'net ntp\nweb\nnet dns\ncaf\351 bar\n' >"$r/tmp/standin/listing"
echo "601000 -" >"$r/tmp/clock.part" && mv "$r/tmp/clock.part" "$r/tmp/clock"
moved() { [ "$(query 'applianceServiceStatus{applianceServiceName="ntp",applianceServiceSectionIndex="1",applianceServiceIndex="1"}')" = 0 ]; }
wait_for 60 moved && pass "the listing changed: ntp at row 1.1" \
  || fail "ntp did not move: $(query 'count(applianceServiceStatus)')"
sleep 40  # more than the rules' "for", so that a resolved alert would show
ntp_after=$(firing ApplianceServiceNotRunning | grep 'applianceServiceName=ntp,' || true)
[ "$ntp_after" = "$(grep 'applianceServiceName=ntp,' <<<"$services")" ] \
  && pass "ntp's alert kept firing through the reload, never resolved: $ntp_after" \
  || fail "ntp's alert after the reload: '$ntp_after', before: $services"
v=$(query 'changes(ALERTS_FOR_STATE{alertname="ApplianceServiceNotRunning",applianceServiceName="ntp"}[2m])')
[ "$v" = 0 ] && pass "ntp's alert state never restarted" || fail "ntp's ALERTS_FOR_STATE changed: $v"
d=$(description ApplianceServiceNotRunning applianceServiceName ntp)
[[ $d == *"is not running: row 1.1 has status 0 (stopped)"* ]] && pass "its text names the new row" || fail "text: $d"

# snmpd stops: the scrape fails, the SNMP alert fires, and the alerts go on
# with the rows of the last good scrape alone, one each, saying so.
kill "$snmpd_pid"
gone() { [ ! -e "/proc/$snmpd_pid" ] || [ "$(awk '{print $3}' "/proc/$snmpd_pid/stat")" = Z ]; }
wait_for 10 gone || fail "snmpd does not end on SIGTERM"
wait "$snmpd_pid" 2>/dev/null || true
down() { firing ApplianceSnmpDown | grep -q .; }
wait_for 90 down && pass "ApplianceSnmpDown fires" || fail "ApplianceSnmpDown does not fire: $(query 'up')"
sleep 35  # past the rules' "for": ghosts would fire by now
services_down=$(firing ApplianceServiceNotRunning)
sections_down=$(firing ApplianceSectionNotRunning)
[ "$services_down" = "$ntp_after" ] && [ "$sections_down" = "$sections" ] \
  && pass "during the outage: the same alerts, one per stopped service or section, no ghosts" \
  || fail "during the outage: $services_down / $sections_down; before: $ntp_after / $sections"
d=$(description ApplianceServiceNotRunning applianceServiceName ntp)
[[ $d == *"was not running at the last good scrape"*"row 1.1 has status 0 (stopped)"* ]] \
  && pass "the text says the status is held over: $d" || fail "text during the outage: $d"
grep -q "$auth_pass\|$priv_pass" "$user_file" && fail "the passphrases are in $user_file" \
  || pass "snmpd's file holds keys, not the passphrases"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
