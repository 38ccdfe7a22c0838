# Sourced by the package tests, after the kit: walks the agents by the names
# of the packaged MIB module.
#   WALK_PEER  the snmpd to walk
#   WALK_MIBS  a folder searched before the default ones (the stand-ins for
#              the IETF base modules, which Debian's main archive lacks)
#   WALK_ERR   where snmpwalk's standard error goes
M=APPLIANCE-STATUS-MIB
walk() {
  snmpwalk -v2c -c public -t 5 -m $M -M "+$WALK_MIBS" "$WALK_PEER" "$@" 2>"$WALK_ERR"
}
# check NAME WANT ARGS...: the walk of ARGS prints WANT, and snmpwalk says
# nothing else (a module that fails to load only gets a warning, as does
# each missing module of net-snmp's default list under "-m +").
check() {
  local name=$1 want=$2 got
  shift 2
  got=$(walk "$@") || true
  if [ "$got" != "$want" ] || [ -s "$WALK_ERR" ]; then
    fail "$name"
    echo "--- want"; echo "$want"; echo "--- got"; echo "$got"
    echo "--- stderr"; head -5 "$WALK_ERR"
  else
    echo "ok: $name"
  fi
}
