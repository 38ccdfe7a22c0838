#!/usr/bin/env bash
# The package's postinst and postrm, run in a private mount namespace against
# stand-ins for the init systems: which tool restarts snmpd, that a failed,
# impossible or undone (denied, same snmpd) restart is reported, and what
# purge removes.
# Usage: maintainer-scripts.sh CONTROL_DIR
set -euo pipefail
control=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
pkg=appliance-snmp-tools
dropin=/etc/snmp/snmpd.conf.d/$pkg.conf
s=$KIT/maintainer
mkdir -p "$s"
kit_overlay /run
kit_overlay /etc
mkdir -p /etc/init.d /etc/snmp/snmpd.conf.d

# Stand-ins log their arguments; RC is their exit status. A restart that
# is done puts NEW_PID in snmpd's pid file.
stubs=$s/bin
mkdir "$stubs"
for tool in deb-systemd-invoke invoke-rc.d snmpd; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ -z "$NEW_PID" ] || echo "$NEW_PID" >/run/snmpd.pid\nexit "${RC:-0}"\n' \
    "$tool" "$s" >"$stubs/$tool"
  chmod 755 "$stubs/$tool"
done
# Two processes that stand for snmpd before and after a restart.
sleep 300 &
old_snmpd=$!
sleep 300 &
new_snmpd=$!
kit_on_exit "kill $old_snmpd $new_snmpd"

failures=0
# run NAME SETUP SCRIPT ARG WANT_CALLS WANT_MESSAGE(yes|no)
run() {
  local name=$1 setup=$2 script=$3 arg=$4 want_calls=$5 want_msg=$6 out calls rc=0
  rm -rf /run/systemd /etc/init.d/snmpd "$s/calls" /run/snmpd.pid
  local path=$stubs
  [[ $setup == *systemd* ]] && mkdir -p /run/systemd/system
  [[ $setup == *sysv* ]] && printf '#!/bin/sh\n' >/etc/init.d/snmpd && chmod 755 /etc/init.d/snmpd
  [[ $setup == *nosnmpd* ]] && { path=$s/nosnmpd; mkdir -p "$path"; cp "$stubs"/deb-systemd-invoke "$stubs"/invoke-rc.d "$path"; }
  local rcenv=0 new_pid=
  [[ $setup == *fails* ]] && rcenv=1
  [[ $setup == *running* ]] && echo "$old_snmpd" >/run/snmpd.pid
  [[ $setup == *restarts* ]] && new_pid=$new_snmpd
  out=$(NEW_PID=$new_pid RC=$rcenv PATH=$path:/usr/bin:/bin sh "$control/$script" "$arg" 2>&1) || rc=$?
  calls=$(cat "$s/calls" 2>/dev/null || true)
  local got_msg=no
  grep -q "could not restart snmpd" <<<"$out" && got_msg=yes
  if [ "$rc" != 0 ] || [ "$calls" != "$want_calls" ] || [ "$got_msg" != "$want_msg" ]; then
    echo "FAIL: $name: exit $rc, calls [$calls] (want [$want_calls]), message $got_msg (want $want_msg): $out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

systemd_call="deb-systemd-invoke try-restart snmpd.service"
sysv_call="invoke-rc.d snmpd try-restart"
run "systemd: deb-systemd-invoke"        "systemd sysv"    postinst configure "$systemd_call" no
run "systemd, restart fails: said"       "systemd fails"   postinst configure "$systemd_call" yes
run "SysV init: invoke-rc.d"             "sysv"            postinst configure "$sysv_call" no
run "SysV init, restart fails: said"     "sysv fails"      postinst configure "$sysv_call" yes
run "SysV init, snmpd restarted"         "sysv running restarts" postinst configure "$sysv_call" no
run "SysV init, restart denied: said"    "sysv running"    postinst configure "$sysv_call" yes
run "systemd, snmpd restarted"           "systemd running restarts" postinst configure "$systemd_call" no
run "systemd, restart not done: said"    "systemd running" postinst configure "$systemd_call" yes
run "no init system for snmpd: said"     ""                postinst configure "" yes
run "snmpd not installed: nothing"       "systemd nosnmpd" postinst configure "" no
run "remove restarts"                    "sysv"            postrm remove "$sysv_call" no
run "upgrade leaves snmpd to postinst"   "sysv"            postrm upgrade "" no

# Purge: the drop-in and dpkg's copies of it go, and snmpd is restarted.
touch "$dropin" "$dropin.dpkg-old" /etc/snmp/snmpd.conf.d/other.conf
run "purge restarts"                     "systemd"         postrm purge "$systemd_call" no
left=$(ls /etc/snmp/snmpd.conf.d)
[ "$left" = other.conf ] || { echo "FAIL: purge left: $left"; failures=$((failures + 1)); }

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
