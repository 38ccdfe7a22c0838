#!/usr/bin/env bash
# Builds the monitoring host's package and checks it: Architecture all,
# exactly the expected files with modes and owners, no maintainer scripts,
# and lintian without errors or warnings. The package lands in OUT_DIR.
# Usage: deb-monitoring.sh SOURCE_DIR OUT_DIR VERSION "MAINTAINER"
set -euo pipefail
src=$1 out=$2 version=$3 maintainer=$4
here=$(cd "$(dirname "$0")" && pwd)
pkg=appliance-snmp-monitoring
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$out" && mkdir -p "$out"
deb=$("$here/../monitoring/build-deb.sh" "$src" "$out" "$version" "$maintainer")
echo "package: $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = all ] || fail "Architecture: $(field Architecture)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ -z "$(field Depends)" ] || fail "Depends: $(field Depends)"

listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected=
expect() { expected+="$1 root/root .$2"$'\n'; }
share=/usr/share/$pkg
for f in snmp.yml snmp-0.21.yml generator.yml generator-0.21.yml alerts.yml alerts-test.yml \
         prometheus.yml mibs/APPLIANCE-STATUS-MIB.txt; do
  expect -rw-r--r-- "$share/$f"
done
expect -rwxr-xr-x "$share/make-snmp-yml"
expect -rwxr-xr-x "$share/write-credentials"
expect -rwxr-xr-x /usr/lib/nagios/plugins/check_appliance_status
for f in README copyright changelog.Debian.gz; do
  expect -rw-r--r-- "/usr/share/doc/$pkg/$f"
done
expect -rw-r--r-- "/usr/share/lintian/overrides/$pkg"
expected=$(printf '%s' "$expected" | sort)
[ "$listing" = "$expected" ] || fail "files differ (< package, > expected):
$(diff <(echo "$listing") <(echo "$expected") | grep '^[<>]')"
ctl=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | paste -sd' ')
[ "$ctl" = "./ ./control ./md5sums" ] || fail "control files: $ctl"

# The shipped files are the source tree's.
root=$out/root
dpkg-deb -x "$deb" "$root"
for f in snmp.yml snmp-0.21.yml alerts.yml prometheus.yml; do
  cmp -s "$root$share/$f" "$src/packaging/prometheus/$f" || fail "$f differs from the source's"
done

mkdir -p "$out/tmp"
TMPDIR=$out/tmp lintian --fail-on error,warning --display-info "$deb" >"$out/lintian.log" 2>&1 \
  || fail "lintian reports errors or warnings"
cat "$out/lintian.log"
[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: $(basename "$deb")"
