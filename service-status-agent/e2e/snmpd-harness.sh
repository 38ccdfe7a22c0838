# Sourced: starts and stops Debian's snmpd for a test, in the foreground on
# 127.0.0.1 at a free UDP port, with pass_persist sub-agents.
#
#   snmpd_start WORKDIR OID COMMAND [OID COMMAND]...
#       one "pass_persist OID COMMAND" line per pair; communities "public"
#       (read) and "private" (write) from 127.0.0.1 see everything. Sets SNMPD_PID and SNMPD_PEER (udp:127.0.0.1:PORT). Nothing
#       outside WORKDIR is read or written (no default configuration, no
#       persistent files).
#   snmp TOOL ARGS...   runs an snmp client tool (snmpwalk, snmpget,
#       snmpbulkwalk, snmpset, ...) against it: SNMPv2c, numeric OIDs,
#       community public unless ARGS give -c, no retries, a 20 s timeout.
#   snmp_set_refused OID  checks that a set of OID is refused (notWritable).
#   snmpd_stop          stops it and waits for it.

snmpd_start() {
  local dir=$1 port tries conf
  shift
  export SNMPCONFPATH=$dir SNMP_PERSISTENT_DIR=$dir/persist MIBS= MIBDIRS=/nonexistent
  mkdir -p "$SNMP_PERSISTENT_DIR"
  conf=$dir/snmpd.conf
  {
    echo "rocommunity public 127.0.0.1"
    echo "rwcommunity private 127.0.0.1"
    while [ $# -ge 2 ]; do
      echo "pass_persist $1 $2"
      shift 2
    done
  } > "$conf"
  for tries in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    if ss -Hlun "sport = :$port" 2> /dev/null | grep -q .; then continue; fi
    snmpd -f -C -c "$conf" -Lf "$dir/snmpd.log" -p "$dir/snmpd.pid" "udp:127.0.0.1:$port" &
    SNMPD_PID=$!
    SNMPD_PEER=udp:127.0.0.1:$port
    local i
    for i in $(seq 50); do
      kill -0 "$SNMPD_PID" 2> /dev/null || break
      if snmpget -v2c -c public -On -t 0.2 -r 0 "$SNMPD_PEER" .1.3.6.1.2.1.1.3.0 > /dev/null 2>&1; then
        return 0
      fi
    done
    snmpd_stop
  done
  echo "snmpd_start: snmpd did not come up; its log:" >&2
  cat "$dir/snmpd.log" >&2
  return 1
}

snmp() {
  local tool=$1
  shift
  case " $* " in
    *" -c "*) "$tool" -v2c -On -t 20 -r 0 "$@" ;;
    *) "$tool" -v2c -c public -On -t 20 -r 0 "$@" ;;
  esac
}

# snmp_set_refused OID: a set of OID (community private) is refused with
# notWritable; prints snmpset's answer. Fails otherwise.
snmp_set_refused() {
  local got rc=0
  got=$(snmp snmpset -c private "$SNMPD_PEER" "$1" s changed 2>&1) || rc=$?
  echo "$got"
  [ "$rc" != 0 ] && [[ "$got" == *notWritable* ]]
}

snmpd_stop() {
  [ -n "${SNMPD_PID:-}" ] || return 0
  kill "$SNMPD_PID" 2> /dev/null || true
  wait "$SNMPD_PID" 2> /dev/null || true
  SNMPD_PID=
}
