#!/usr/bin/env bash
# End-to-end checks of the real binary: exit statuses (a lost report
# included), nothing on stderr, and a report when the kernel can't be asked (no IPVS module or no privilege),
# where every director shows as missing.
# Usage: run.sh PATH-TO-ipvs-stats
set -u
bin=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
dir=$(mktemp -d /tmp/ipvs-stats-e2e.XXXXXX)
failed=0
header='# svname,drname,status,mode,weight,scur,sinact,stot,pin,pout,bin,bout,act,bck,pid,iid,sid,'

# check NAME WANT-STATUS WANT-STDOUT-FILE CMD...
check() {
  name=$1 want_status=$2 want_out=$3
  shift 3
  "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  bad=0
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL $name: exit status $status, want $want_status"; bad=1
  fi
  if ! cmp -s "$dir/out" "$want_out"; then
    echo "FAIL $name: stdout differs"; diff "$want_out" "$dir/out"; bad=1
  fi
  if [ -s "$dir/err" ]; then
    echo "FAIL $name: wrote to stderr:"; cat "$dir/err"; bad=1
  fi
  if [ "$bad" -eq 0 ]; then echo "ok $name"; else failed=1; fi
}

: >"$dir/empty"
check "no argument" 0 "$dir/empty" "$bin"
check "missing file" 1 "$dir/empty" "$bin" "$dir/nonexistent"
check "directory" 1 "$dir/empty" "$bin" "$dir"

printf 'director web 127.0.0.1:80\nserver a 127.0.0.2:80 check\nserver b 127.0.0.3:80 sorry\n# director x\ndirector fw\r\n' \
  >"$dir/director.conf"
{
  echo "$header"
  echo 'web,DIRECTOR,DOWN,,,,,,,,,,,,1,1,0,'
  printf 'fw\r,DIRECTOR,DOWN,,,,,,,,,,,,1,2,0,\n'
} >"$dir/want"
check "no IPVS in this kernel" 0 "$dir/want" "$bin" "$dir/director.conf" extra-argument
echo "$header" >"$dir/header"
check "empty file" 0 "$dir/header" "$bin" "$dir/empty"

# A report that cannot be written in full is an error (exit 2); without a
# report to write, 0 and 1 keep their meanings.
lost() {
  name=$1 want_status=$2
  shift 2
  "$@" >/dev/full 2>"$dir/err"
  status=$?
  if [ "$status" -eq "$want_status" ] && [ ! -s "$dir/err" ]; then echo "ok $name"; else
    echo "FAIL $name: exit status $status, want $want_status"; cat "$dir/err"; failed=1
  fi
}
lost "report to a full device" 2 "$bin" "$dir/director.conf"
lost "no argument, to a full device" 0 "$bin"
lost "missing file, to a full device" 1 "$bin" "$dir/nonexistent"

# A file that can be read but not written (opened "r+"): on a read-only
# mount, so that even root is refused. Both need real root.
if [ -z "$KIT_USERNS" ]; then
  mkdir "$dir/ro"
  mount -t tmpfs -o size=64k tmpfs "$dir/ro" && cp "$dir/director.conf" "$dir/ro/director.conf" &&
    mount -o remount,ro "$dir/ro"
  check "read-only file" 1 "$dir/empty" "$bin" "$dir/ro/director.conf"
  # The same as an unprivileged user with the file's write bit off.
  cp "$dir/director.conf" "$dir/ro.conf" && chmod 0444 "$dir/ro.conf" && chmod 0755 "$dir"
  nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
  if command -v setpriv >/dev/null && $nobody test -x "$bin"; then
    check "unwritable file, unprivileged" 1 "$dir/empty" \
      $nobody "$bin" "$dir/ro.conf"
    cp "$dir/director.conf" "$dir/rw.conf" && chmod 0666 "$dir/rw.conf"
    check "no privilege for the socket" 0 "$dir/want" \
      $nobody "$bin" "$dir/rw.conf"
  else
    echo "skip unprivileged checks: the binary is out of reach of an unprivileged user"
  fi
else
  echo "skip read-only and unprivileged checks: need real root"
fi

exit "$failed"
