#!/usr/bin/env bash
# The armel package on Debian armel (SUITE: bookworm, trixie): a debootstrapped armel root with
# Debian's snmpd and libmnl0 (cached as a tarball), the package installed with dpkg -i,
# snmpd started by its init script as on an appliance, both agents walked by
# name from this machine's snmpwalk on 127.0.0.1, then the package purged.
# The root's programs run under qemu-arm-static in namespaces of the test's
# own (testkit/foreign-root.sh): the machine's binfmt_misc and ports stay as
# they are, and nothing the root started outlives the test. The agents meet
# the test kit's stand-in, cross-built, with the kit's worked example.
# Usage: armel-root-test.sh SUITE DEB_DIR ARMEL_STANDIN CACHE_DIR BASE_MIBS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkg=appliance-snmp-tools

if [ -z "${ARMEL_ROOT:-}" ]; then
  suite=$1 debdir=$(realpath "$2") standin=$(realpath "$3") cache=$(realpath -m "$4") base_mibs=$(realpath "$5")
  . "$here/../../testkit/kit.sh"
  . "$KIT_DIR/foreign-root.sh"
  if [ -n "$KIT_USERNS" ]; then
    echo "skipped: the armel root needs real root (its users need a full uid map)"
    exit 77
  fi
  deb=$(ls "$debdir/${pkg}"_*_armel.deb)
  # The package's dependencies besides the C library come with the root:
  # dpkg -i fetches nothing.
  start=$(date +%s)
  rc=0
  tarball=$(kit_foreign_root armel "$suite" snmpd,libmnl0) || rc=$?
  # The archive lists packages whose armel builds its mirror may not serve
  # (Debian 13's point-release updates): nothing to test on then.
  if [ $rc = 2 ]; then
    echo "skipped: the mirror does not serve every $suite armel package"
    exit 77
  fi
  [ $rc = 0 ] || exit 1
  echo "$suite armel root ready after $(($(date +%s) - start)) s"
  kit_foreign_unpack "$cache" "$tarball"
  cp "$deb" "$root/tmp/$pkg.deb"
  cp -r "$base_mibs" "$run/base-mibs"

  # The appliance's stand-ins in the root: the kit's stand-in, cross-built,
  # as the section lister and as `service` (in place of Debian's, which the
  # init script's PATH finds first), reading and logging what the kit's
  # functions write here; and the factory version file.
  kit_example
  kit_foreign_standins "$standin"
  mkdir -p "$root/usr/share/factory"
  printf 'Model: LB-2\nno separator here\nFirmware: 2.4.1\nSerial: 0042\n' >"$root/usr/share/factory/version"

  export ARMEL_ROOT=$root BASE_MIBS=$run/base-mibs
  status=0
  kit_foreign_ns arm bash "$0" || status=$?
  # The agents asked the stand-ins as Debian's snmpd runs them.
  calls=$(kit_calls service | sort -u | paste -sd,)
  if [ "$calls" != "net status,net status dns,net status ntp,web status" ]; then
    echo "FAIL: service was run as: $calls"
    status=1
  fi
  exit $status
fi

# Inside: root of the test's namespaces, with arm binaries running.
r=$ARMEL_ROOT
mount -t proc proc "$r/proc"
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$@"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

in_root dpkg-divert --quiet --local --no-rename --add /usr/sbin/service
install -m 755 "$r/tmp/service" "$r/usr/sbin/service"

if ! in_root dpkg -i "/tmp/$pkg.deb" >"$r/tmp/install.log" 2>&1; then
  cat "$r/tmp/install.log"
  echo "FAIL: dpkg -i"
  exit 1
fi
cat "$r/tmp/install.log"

# Debian's snmpd with Debian's configuration (127.0.0.1:161 in this network
# namespace, read-only community "public" with the view "systemonly") and the
# packaged drop-in.
in_root /etc/init.d/snmpd start
echo
snmpd_pid=$(cat "$r/run/snmpd.pid")
stop_snmpd() {
  # start-stop-daemon cannot tell an emulated snmpd: stop it by its pid.
  kill "$snmpd_pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$snmpd_pid" 2>/dev/null || return 0
    sleep 0.1
  done
}
trap stop_snmpd EXIT
up=
for _ in $(seq 100); do
  if snmpget -m "" -v2c -c public -t 0.3 -r 0 127.0.0.1 .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.2
done
[ -n "$up" ] || { echo "FAIL: snmpd does not answer"; exit 1; }
echo "ok: snmpd answers: $(snmpget -m "" -v2c -c public -Ovq 127.0.0.1 .1.3.6.1.2.1.1.1.0)"

# The MIB as the package installed it in the root (the root's other MIBs
# need IETF modules that Debian's main archive lacks), beside the test's
# stand-ins for the IETF base modules.
WALK_PEER=127.0.0.1 WALK_MIBS=$BASE_MIBS WALK_ERR=$r/tmp/walk.err
. "$here/walk-by-name.sh"
cp "$r/usr/share/snmp/mibs/$M.txt" "$BASE_MIBS/"

check "version values" "$M::applianceVersionValue.1 = STRING: LB-2
$M::applianceVersionValue.2 = STRING: 2.4.1
$M::applianceVersionValue.3 = STRING: 0042" $M::applianceVersionValue

check "section table" "$M::applianceSectionIndex.1 = INTEGER: 1
$M::applianceSectionIndex.2 = INTEGER: 2
$M::applianceSectionName.1 = STRING: net
$M::applianceSectionName.2 = STRING: web
$M::applianceSectionStatus.1 = INTEGER: running(1)
$M::applianceSectionStatus.2 = INTEGER: stopped(0)" $M::applianceSectionTable

check "service table" "$M::applianceServiceSectionIndex.1.1 = INTEGER: 1
$M::applianceServiceSectionIndex.1.2 = INTEGER: 1
$M::applianceServiceIndex.1.1 = INTEGER: 1
$M::applianceServiceIndex.1.2 = INTEGER: 2
$M::applianceServiceName.1.1 = STRING: dns
$M::applianceServiceName.1.2 = STRING: ntp
$M::applianceServiceStatus.1.1 = INTEGER: other(2)
$M::applianceServiceStatus.1.2 = INTEGER: running(1)
$M::applianceServiceStatus.1.2 = No more variables left in this MIB View (It is past the end of the MIB tree)" \
  $M::applianceServiceTable

# The agents run as Debian's snmpd runs them: as Debian-snmp.
agents=$(ps -eo user:20,args | grep -E '/usr/sbin/(version|service-status)-agent' | grep -v grep || true)
# ps names the uid as this machine's passwd does.
uid=$(in_root id -u Debian-snmp)
owner=$(id -nu "$uid" 2>/dev/null || echo "$uid")
# The status agent runs as a keeper and its worker, two processes of the same program.
if [ "$(grep -c /usr/sbin/version-agent <<<"$agents")" != 1 ] ||
   [ "$(grep -c /usr/sbin/service-status-agent <<<"$agents")" != 2 ] ||
   [ "$(awk '{print $1}' <<<"$agents" | sort -u)" != "$owner" ]; then
  fail "agents are not the version agent, the status agent and its worker, all Debian-snmp (uid $uid): $agents"
fi

stop_snmpd
trap - EXIT

# Purge: the maintainer scripts run on Debian armel and leave no drop-in.
if in_root dpkg --purge "$pkg" >"$r/tmp/purge.log" 2>&1; then
  [ ! -e "$r/etc/snmp/snmpd.conf.d/$pkg.conf" ] || fail "the drop-in outlived the purge"
  [ ! -e "$r/usr/sbin/version-agent" ] || fail "version-agent outlived the purge"
  cat "$r/tmp/purge.log"
  echo "ok: dpkg --purge"
else
  cat "$r/tmp/purge.log"
  fail "dpkg --purge"
fi

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
