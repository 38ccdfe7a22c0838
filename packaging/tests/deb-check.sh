#!/usr/bin/env bash
# Builds the Debian package of a configured and built tree with cpack and
# checks it: lintian reports no error or warning, and the package holds what an
# appliance needs, with the right owners, modes and control data.
# Usage: deb-check.sh ARCH BUILD_DIR OUT_DIR "PROGRAM..."
set -euo pipefail
arch=$1 build=$2 out=$3 programs=$4
pkg=appliance-snmp-tools
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$out" && mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/"$pkg"_*_"$arch".deb)
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
# The programs carry the C++ runtime: the C library is all they need, and
# ipvs-stats libmnl.
[[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\),\ libmnl0\ \(\>=\ [0-9.~-]+\)$ ]] \
  || fail "Depends is not libc6 and libmnl0: $(field Depends)"
version=$(field Version)
zcat <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/$pkg/changelog.Debian.gz) \
  | head -1 | grep -q "^$pkg ($version) " || fail "changelog does not start with version $version"

# Files, with mode and owner: these and nothing else.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected=
expect() { expected+="$1 root/root .$2"$'\n'; }
for program in $programs; do
  expect -rwxr-xr-x "/usr/sbin/$program"
  expect -rw-r--r-- "/usr/share/man/man8/$program.8.gz"
done
expect -rw-r--r-- /etc/snmp/snmpd.conf.d/$pkg.conf
expect -rw-r--r-- /usr/share/snmp/mibs/APPLIANCE-STATUS-MIB.txt
expect -rw-r--r-- /usr/share/doc/$pkg/copyright
expect -rw-r--r-- /usr/share/doc/$pkg/changelog.Debian.gz
expect -rw-r--r-- /usr/share/lintian/overrides/$pkg
expected=$(printf '%s' "$expected" | sort)
[ "$listing" = "$expected" ] || fail "files differ (< package, > expected):
$(diff <(echo "$listing") <(echo "$expected") | grep '^[<>]')"

ctl=$out/control
dpkg-deb -e "$deb" "$ctl"
[ "$(cat "$ctl/conffiles")" = "/etc/snmp/snmpd.conf.d/$pkg.conf" ] || fail "conffiles: $(cat "$ctl/conffiles")"

# The drop-in starts the agents where the package puts them.
root=$out/root
dpkg-deb -x "$deb" "$root"
dropin=$root/etc/snmp/snmpd.conf.d/$pkg.conf
for line in "pass_persist .1.3.6.1.4.1.61492.4.2.1.1 /usr/sbin/version-agent" \
            "pass_persist .1.3.6.1.4.1.61492.4.2.1.2 /usr/sbin/service-status-agent"; do
  grep -qx "$line" "$dropin" || fail "drop-in lacks: $line"
done
grep -qE '^view +systemonly +included +\.1\.3\.6\.1\.4\.1\.61492\.4\.2\.1$' "$dropin" || fail "drop-in lacks the view line"

# Binaries for the package's architecture, stripped; lcd-tee static.
case $arch in
  amd64) machine="x86-64" ;;
  armel) machine="ARM, EABI5" ;;
  *) machine="" ;;
esac
for program in $programs; do
  info=$(file -b "$root/usr/sbin/$program")
  case $info in *"$machine"*", stripped"*) ;; *) fail "$program: $info" ;; esac
done
# Only the C library and its loader are needed (and libmnl by ipvs-stats),
# at no newer version than the package asks for; no C++ runtime or libgcc
# symbol versions are left.
for program in $programs; do
  bin=$root/usr/sbin/$program
  allowed='libc\.so\.6|ld-linux.*' versions='GLIBC_'
  [ "$program" = ipvs-stats ] && allowed+='|libmnl\.so\.0' versions+='|LIBMNL_'
  libs=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vE "^($allowed)\$" || true)
  [ -z "$libs" ] || fail "$program needs $(echo $libs)"
  others=$(readelf -V "$bin" | grep -o 'Name: [^ ]*' | grep -vE "Name: ($versions)" | sort -u || true)
  [ -z "$others" ] || fail "$program needs symbol versions $(echo $others)"
done
need=$(for program in $programs; do readelf -V "$root/usr/sbin/$program"; done \
  | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
declared=$(field Depends | sed -n 's/.*\blibc6 (>= \([0-9.]*\)).*/\1/p')
if [ -n "$need" ] && ! dpkg --compare-versions "$declared" ge "$need"; then
  fail "binaries need glibc $need, the package asks for libc6 >= $declared"
fi
if [[ " $programs " == *" lcd-tee "* ]]; then
  file -b "$root/usr/sbin/lcd-tee" | grep -q 'statically linked' || fail "lcd-tee is not static"
fi

# lintian: errors and warnings fail the check; the other tags are shown.
# lintian leaves its own files in TMPDIR: give it one of its own.
mkdir -p "$out/tmp"
TMPDIR=$out/tmp lintian --fail-on error,warning --display-info "$deb" >"$out/lintian.log" 2>&1 || fail "lintian reports errors or warnings"
cat "$out/lintian.log"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: $(basename "$deb")"
