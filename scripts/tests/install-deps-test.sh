#!/usr/bin/env bash
# install-deps against stand-ins for apt-get, dpkg-query and systemctl, in a
# private mount namespace whose /usr/sbin and /run/lock are writable layers:
# no service starts or stays enabled because of it, a policy-rc.d that was
# there survives, and services that were enabled before stay enabled.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/install-deps
. "$(dirname "$0")/../../testkit/kit.sh"
kit_overlay /usr/sbin
kit_overlay /run/lock

t=$KIT/install-deps
mkdir -p "$t/bin"
export T=$t PATH=$t/bin:$PATH

# dpkg-query: -W lists $T/installed; -L PKG... prints $T/files/PKG.
cat >"$t/bin/dpkg-query" <<'STANDIN'
#!/bin/bash
case $1 in
  -W) sed 's/^/installed /' "$T/installed" ;;
  -L) shift; for p; do cat "$T/files/$p" 2>/dev/null; done ;;
esac
STANDIN
# apt-get install PKG...: records what policy-rc.d answers, "installs" the
# packages with their dependencies ($T/deps/PKG) and enables their units, as
# a package's postinst would.
cat >"$t/bin/apt-get" <<'STANDIN'
#!/bin/bash
[ -e "$T/apt-fails" ] && exit 100
for a; do case $a in update) echo update >>"$T/apt.log"; exit 0 ;; esac; done
pkgs=()
for a; do case $a in -*|*=*|install) ;; *) pkgs+=("$a") ;; esac; done
for p in "${pkgs[@]}"; do pkgs+=($(cat "$T/deps/$p" 2>/dev/null)); done
rc=none
[ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d snmpd start; rc=$?; }
echo "install ${pkgs[*]} policy=$rc" >>"$T/apt.log"
for p in "${pkgs[@]}"; do
  echo "$p" >>"$T/installed"
  echo "pmstatus:$p:amd64:50.0:Installing $p" >&3
  sed -n 's|^/lib/systemd/system/\([^@]*\)$|\1|p' "$T/files/$p" 2>/dev/null >>"$T/enabled"
done
STANDIN
cat >"$t/bin/systemctl" <<'STANDIN'
#!/bin/bash
case $1 in
  is-enabled) grep -qx "$2" "$T/enabled" && echo enabled || echo disabled ;;
  disable) grep -vx "$3" "$T/enabled" >"$T/enabled.new"; mv "$T/enabled.new" "$T/enabled" ;;
esac
STANDIN
chmod +x "$t/bin/"*

fixture() {
  rm -rf "$t/files" "$t/deps" "$t/apt.log" "$t/apt-fails" /usr/sbin/policy-rc.d /run/lock/appliance-*
  mkdir -p "$t/files" "$t/deps"
  printf 'cron\ncmake\n' >"$t/installed"
  echo cron.service >"$t/enabled"
  echo /lib/systemd/system/cron.service >"$t/files/cron"
  printf '/usr/sbin/snmpd\n/lib/systemd/system/snmpd.service\n/lib/systemd/system/snmpd@.service\n' >"$t/files/snmpd"
  echo /lib/systemd/system/prometheus.service >"$t/files/prometheus"
  echo prometheus >"$t/deps/snmpd"
  : >"$t/apt.log"
}

# check NAME CONDITION...: one result.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# A fresh install: policy-rc.d forbids starts meanwhile and is gone after;
# the new packages' units (a dependency's too) end disabled, cron's stays.
fixture
out=$("$script" snmpd cmake)
check "fresh: updates, installs only what is missing" \
  test "$(cat "$t/apt.log")" = "$(printf 'update\ninstall snmpd prometheus policy=101')"
check "fresh: policy-rc.d removed" test ! -e /usr/sbin/policy-rc.d
check "fresh: new units disabled" test "$(cat "$t/enabled")" = cron.service
check "fresh: says what it left disabled" grep -q 'left disabled: snmpd.service' <<<"$out"

# A policy-rc.d of the machine's own is put back as it was.
fixture
printf '#!/bin/sh\nexit 0\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
"$script" snmpd >/dev/null
check "own policy: forbidden meanwhile" grep -q 'policy=101$' "$t/apt.log"
check "own policy: restored" test "$(cat /usr/sbin/policy-rc.d)" = "$(printf '#!/bin/sh\nexit 0')"

# A failed install still takes its policy-rc.d away.
fixture
touch "$t/apt-fails"
rc=0
"$script" snmpd >/dev/null 2>&1 || rc=$?
check "failed install: fails" test "$rc" != 0
check "failed install: policy-rc.d removed" test ! -e /usr/sbin/policy-rc.d

# Nothing missing: apt is not asked at all.
fixture
"$script" cron cmake
check "nothing missing: apt untouched" test ! -s "$t/apt.log"

finish
