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

. "$here/../../testkit/kit.sh"

deb=$(ls "$debdir"/appliance-snmp-tools_*.deb)
s=$KIT/installed
mkdir -p "$s"
cp -r "$here/base-mibs" "$s/base-mibs"
kit_install_deb "$deb"

# Stand-ins for the appliance: the section lister, the service command and
# the factory version file.
kit_listing 'net dns\nnet ntp\nweb\n'
kit_service '*' exit 4
kit_service net exit 3
kit_service net/dns exit 0
kit_service net/ntp exit 1
kit_service web exit 0
kit_version 'Model: LB-2\nno separator here\nFirmware: 2.4.1\nSerial: 0042\n'

# Debian's own lines for the read-only community, then the drop-in, as
# Debian's snmpd.conf includes it at its end; run as Debian runs it, as
# Debian-snmp, so the agents run as that user too.
SNMPD_CONF="view   systemonly  included   .1.3.6.1.2.1.1
rocommunity public default -V systemonly
includeFile /etc/snmp/snmpd.conf.d/appliance-snmp-tools.conf"
SNMPD_OPTS=(-u Debian-snmp -g Debian-snmp -I -smux,mteTrigger,mteTriggerConf)
snmpd_start || exit 1

failures=0
# The MIB is found at its installed path; only the IETF base modules come
# from the test's stand-ins.
WALK_PEER=$SNMPD_PEER WALK_MIBS=$s/base-mibs WALK_ERR=$s/walk.err
. "$here/walk-by-name.sh"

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

[ "$failures" = 0 ] || { echo "$failures failed"; echo "--- snmpd log"; cat "$SNMPD_DIR/snmpd.log"; exit 1; }
