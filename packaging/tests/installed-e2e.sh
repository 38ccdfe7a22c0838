#!/usr/bin/env bash
# The installed package under Debian's snmpd: the package is unpacked into
# a private root, its files laid over /usr and /etc/snmp inside a private
# mount namespace (so the drop-in's /usr/sbin paths hold), snmpd runs on
# 127.0.0.1 with a minimal configuration plus the packaged drop-in, and
# snmpwalk walks both tables by the names of the packaged MIB module.
# Usage: installed-e2e.sh DIR_WITH_THE_DEB
set -euo pipefail
debdir=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${IN_PRIVATE_NS:-}" ]; then
  ns=(unshare --mount --propagation private)
  [ "$(id -u)" = 0 ] || ns=(unshare -r -m --propagation private)
  exec env IN_PRIVATE_NS=1 "${ns[@]}" bash "$0" "$@"
fi

deb=$(ls "$debdir"/appliance-snmp-tools_*.deb)
s=$(mktemp -d /dev/shm/installed-e2e.XXXXXX)
chmod 755 "$s"
snmpd_pid=
cleanup() {
  set +e
  [ -z "$snmpd_pid" ] || { kill "$snmpd_pid"; wait "$snmpd_pid"; }
  umount /usr /etc/snmp /etc/init.d 2>/dev/null
  rm -rf "$s"
}
trap cleanup EXIT
root=$s/root
dpkg -x "$deb" "$root"
cp -r "$here/base-mibs" "$s/base-mibs"
# A private, empty /tmp: the agents' hold file lives there.
mount -t tmpfs -o mode=1777 tmpfs /tmp

# Stand-ins for the appliance: the section lister, the service command and
# the factory version file.
mkdir -p "$s/extra/etc/init.d" "$s/extra/usr/share/factory" "$s/bin"
cat >"$s/extra/etc/init.d/functions" <<'EOT'
#!/bin/sh
[ "$1" = --list_sections ] && printf 'net dns\nnet ntp\nweb\n'
EOT
cat >"$s/bin/service" <<'EOT'
#!/bin/sh
case "$*" in
  "net status dns") exit 0 ;;
  "net status ntp") exit 1 ;;
  "net status") exit 3 ;;
  "web status") exit 0 ;;
esac
exit 4
EOT
chmod 755 "$s/extra/etc/init.d/functions" "$s/bin/service"
printf 'Model: LB-2\nno separator here\nFirmware: 2.4.1\nSerial: 0042\n' >"$s/extra/usr/share/factory/version"

# The package's files and the stand-ins at their real paths, read-only.
mount -t overlay overlay -o "lowerdir=$s/extra/usr:$root/usr:/usr" /usr
mount -t overlay overlay -o "lowerdir=$root/etc/snmp:/etc/snmp" /etc/snmp
mount -t overlay overlay -o "lowerdir=$s/extra/etc/init.d:/etc/init.d" /etc/init.d

export SNMP_PERSISTENT_DIR=$s/persist
mkdir -p "$SNMP_PERSISTENT_DIR/cert_indexes"
chmod -R 777 "$SNMP_PERSISTENT_DIR"

# Debian's own lines for the read-only community, then the drop-in, as
# Debian's snmpd.conf includes it at its end.
start_snmpd() {
  cat >"$s/snmpd.conf" <<EOT
agentaddress udp:127.0.0.1:$port
view   systemonly  included   .1.3.6.1.2.1.1
rocommunity public default -V systemonly
includeFile /etc/snmp/snmpd.conf.d/appliance-snmp-tools.conf
EOT
  # As Debian runs it: as Debian-snmp, so the agents run as that user too.
  PATH=$s/bin:$PATH /usr/sbin/snmpd -f -C -c "$s/snmpd.conf" -Lf "$s/snmpd.log" \
    -u Debian-snmp -g Debian-snmp -I -smux,mteTrigger,mteTriggerConf &
  snmpd_pid=$!
}
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  start_snmpd
  for _ in $(seq 50); do
    if snmpget -v2c -c public -t 0.2 -r 0 "127.0.0.1:$port" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; then
      break 2
    fi
    kill -0 "$snmpd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$snmpd_pid" 2>/dev/null || true
  wait "$snmpd_pid" 2>/dev/null || true
  snmpd_pid=
done
[ -n "$snmpd_pid" ] || { echo "snmpd did not start"; cat "$s/snmpd.log"; exit 1; }

failures=0
M=APPLIANCE-STATUS-MIB
# The MIB is found at its installed path; only the IETF base modules, which
# Debian's main archive lacks, come from the test's stand-ins.
walk() {
  snmpwalk -v2c -c public -m +$M -M +"$s/base-mibs" "127.0.0.1:$port" "$@" 2>"$s/walk.err"
}
check() {
  local name=$1 want=$2 got
  shift 2
  got=$(walk "$@") || true
  if [ "$got" != "$want" ] || grep -q "$M" "$s/walk.err"; then
    echo "FAIL: $name"; echo "--- want"; echo "$want"; echo "--- got"; echo "$got"
    echo "--- stderr"; grep "$M" "$s/walk.err" || true
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

check "version values" "$M::applianceVersionValue.1 = STRING: LB-2
$M::applianceVersionValue.2 = STRING: 2.4.1
$M::applianceVersionValue.3 = STRING: 0042" $M::applianceVersionValue

check "section table" "$M::applianceSectionIndex.1 = INTEGER: 1
$M::applianceSectionIndex.2 = INTEGER: 2
$M::applianceSectionName.1 = STRING: net
$M::applianceSectionName.2 = STRING: web
$M::applianceSectionStatus.1 = INTEGER: other(2)
$M::applianceSectionStatus.2 = INTEGER: running(1)" $M::applianceSectionTable

services="$M::applianceServiceSectionIndex.1.1 = INTEGER: 1
$M::applianceServiceSectionIndex.1.2 = INTEGER: 1
$M::applianceServiceIndex.1.1 = INTEGER: 1
$M::applianceServiceIndex.1.2 = INTEGER: 2
$M::applianceServiceName.1.1 = STRING: dns
$M::applianceServiceName.1.2 = STRING: ntp
$M::applianceServiceStatus.1.1 = INTEGER: running(1)
$M::applianceServiceStatus.1.2 = INTEGER: stopped(0)"
# The subtree is the last part of the view, so a walk to its end meets the
# view's end.
end="$M::applianceServiceStatus.1.2 = No more variables left in this MIB View (It is past the end of the MIB tree)"
check "service table" "$services
$end" $M::applianceServiceTable

# The whole subtree in one walk crosses from one agent to the other.
check "whole subtree" "$(walk $M::applianceVersionValue)
$(walk $M::applianceSectionTable)
$services
$end" $M::applianceStatusMIB

[ "$failures" = 0 ] || { echo "$failures failed"; echo "--- snmpd log"; cat "$s/snmpd.log"; exit 1; }
