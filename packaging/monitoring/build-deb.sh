#!/usr/bin/env bash
# Builds the monitoring host's package, appliance-snmp-monitoring
# (Architecture: all): the snmp_exporter modules with their generator files
# and make-snmp-yml, the alert rules with their tests, the example Prometheus
# configuration, the MIB module and write-credentials, under
# /usr/share/appliance-snmp-monitoring, and the Nagios/Icinga check
# check_appliance_status in /usr/lib/nagios/plugins.
# Nothing in it runs on the appliance, so it is built with dpkg-deb alone.
# Usage: build-deb.sh SOURCE_DIR OUT_DIR VERSION "MAINTAINER"
set -euo pipefail
src=$(realpath "$1") out=$2 version=$3 maintainer=$4
pkg=appliance-snmp-monitoring
share=/usr/share/$pkg
doc=/usr/share/doc/$pkg
mkdir -p "$out"
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
umask 022

install -d "$stage$share/mibs" "$stage$doc" "$stage/DEBIAN"
for f in snmp.yml snmp-0.21.yml generator.yml generator-0.21.yml alerts.yml alerts-test.yml \
         prometheus.yml; do
  install -m 644 "$src/packaging/prometheus/$f" "$stage$share/$f"
done
install -m 755 "$src/packaging/prometheus/make-snmp-yml" "$stage$share/make-snmp-yml"
install -m 755 "$src/packaging/monitoring/write-credentials" "$stage$share/write-credentials"
install -D -m 755 "$src/packaging/monitoring/check_appliance_status" \
  "$stage/usr/lib/nagios/plugins/check_appliance_status"
install -m 644 "$src/packaging/mibs/APPLIANCE-STATUS-MIB.txt" "$stage$share/mibs/"
install -m 644 "$src/packaging/monitoring/README" "$stage$doc/README"
install -D -m 644 "$src/packaging/monitoring/lintian-overrides" "$stage/usr/share/lintian/overrides/$pkg"
sed "s/^Upstream-Name: .*/Upstream-Name: $pkg/" "$src/packaging/debian/copyright" >"$stage$doc/copyright"
chmod 644 "$stage$doc/copyright"
{
  echo "$pkg ($version) unstable; urgency=medium"
  echo
  echo "  * First release: the monitoring host's files for appliance-snmp-tools."
  echo
  echo " -- $maintainer  Sun, 13 Dec 2026 12:00:00 +0000"
} | gzip -9n >"$stage$doc/changelog.Debian.gz"
chmod 644 "$stage$doc/changelog.Debian.gz"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $size
Section: net
Priority: optional
Recommends: prometheus-snmp-exporter, prometheus
Suggests: snmp, python3, apache2-utils, openssl, monitoring-plugins-standard
Description: Prometheus and Nagios files for appliances running appliance-snmp-tools
 The monitoring host's side of appliance-snmp-tools: snmp_exporter modules
 for the appliances' service, section and version values (snmp.yml for
 snmp_exporter 0.23 and later, snmp-0.21.yml for 0.21), the generator files
 they are made from and make-snmp-yml to make them again, Prometheus alert
 rules with their unit tests, an example Prometheus configuration, the
 APPLIANCE-STATUS-MIB module for snmpwalk and check_snmp by name,
 write-credentials, which writes the SNMPv3 passphrases into files only
 root and the exporter or Nagios may read, and check_appliance_status, a
 Nagios/Icinga check that keeps them off the command line.
CONTROL
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z \
  | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
deb=$out/${pkg}_${version}_all.deb
SOURCE_DATE_EPOCH=1797163200 dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
