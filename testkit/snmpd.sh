# shellcheck shell=bash
# Debian's snmpd for a test (sourced by kit.sh): in the foreground on
# 127.0.0.1 at a free UDP port, reading and writing nothing outside its work
# folder, with pass_persist sub-agents.

STATUS_OID=.1.3.6.1.4.1.61492.4.2.1.2
VERSION_OID=.1.3.6.1.4.1.61492.4.2.1.1
SNMPD_DIR=/tmp/kit/snmpd
# The configuration before the pass_persist lines; replace it to run with
# other communities or views (e.g. an includeFile of a drop-in).
SNMPD_CONF="rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1"
# More snmpd options, e.g. (-u Debian-snmp -g Debian-snmp).
SNMPD_OPTS=()
SNMP_ENV=(env SNMPCONFPATH="$SNMPD_DIR" SNMP_PERSISTENT_DIR="$SNMPD_DIR/persist" MIBS=
  MIBDIRS=/nonexistent)

# snmpd_start [OID COMMAND]...: one "pass_persist OID COMMAND" line per pair
# after SNMPD_CONF. Sets SNMPD_PID and SNMPD_PEER (udp:127.0.0.1:PORT) and
# stops it when the script ends. Fails, printing its log, when it does not
# answer. Its log: $SNMPD_DIR/snmpd.log.
snmpd_start() {
  local port conf=$SNMPD_DIR/snmpd.conf
  mkdir -p "$SNMPD_DIR/persist/cert_indexes"
  chmod -R 777 "$SNMPD_DIR"  # for an snmpd that drops to another user
  {
    printf '%s\n' "$SNMPD_CONF"
    while [ $# -ge 2 ]; do
      echo "pass_persist $1 $2"
      shift 2
    done
  } > "$conf"
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    if ss -Hlun "sport = :$port" 2> /dev/null | grep -q .; then continue; fi
    # Started directly (not through a function), so that SNMPD_PID is
    # snmpd's; it ends with this script even when no trap runs.
    setpriv --pdeathsig TERM "${SNMP_ENV[@]}" snmpd -f -C -c "$conf" -Lf "$SNMPD_DIR/snmpd.log" -p "$SNMPD_DIR/snmpd.pid" \
      "${SNMPD_OPTS[@]}" "udp:127.0.0.1:$port" &
    SNMPD_PID=$!
    SNMPD_PEER=udp:127.0.0.1:$port
    for _ in $(seq 50); do
      kill -0 "$SNMPD_PID" 2> /dev/null || break
      if _snmp_env snmpget -v2c -c public -On -t 0.2 -r 0 "$SNMPD_PEER" .1.3.6.1.2.1.1.3.0 \
        > /dev/null 2>&1; then
        kit_on_exit snmpd_stop
        return 0
      fi
    done
    snmpd_stop
  done
  echo "snmpd_start: snmpd did not come up; its log:" >&2
  cat "$SNMPD_DIR/snmpd.log" >&2
  return 1
}

# snmpd_stop: stops it and waits for it.
snmpd_stop() {
  [ -n "${SNMPD_PID:-}" ] || return 0
  kill "$SNMPD_PID" 2> /dev/null || true
  wait "$SNMPD_PID" 2> /dev/null || true
  SNMPD_PID=
}

# No configuration but the kit's, no MIBs: numeric OIDs only.
_snmp_env() { "${SNMP_ENV[@]}" "$@"; }

# snmp TOOL ARGS...: runs an snmp client tool (snmpwalk, snmpget,
# snmpbulkwalk, snmpset, ...): SNMPv2c, numeric OIDs, community public
# unless ARGS give -c, no retries, a 20 s timeout. ARGS name the peer.
snmp() {
  local tool=$1
  shift
  case " $* " in
    *" -c "*) _snmp_env "$tool" -v2c -On -t 20 -r 0 "$@" ;;
    *) _snmp_env "$tool" -v2c -c public -On -t 20 -r 0 "$@" ;;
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
