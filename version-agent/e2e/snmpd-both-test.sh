#!/usr/bin/env bash
# Both sub-agents side by side under Debian's snmpd: each subtree walks on its
# own, and a walk of their common parent crosses from the version strings to
# the status tables in order.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
example=$(cd "$(dirname "$0")/../../service-status-agent/e2e" && pwd)/worked-example.walk
VERSION_AGENT=$1
STATUS_AGENT=$2
P=.1.3.6.1.4.1.61492.4.2.1
V=$P.1
S=$P.2
fail() {
  echo "FAIL: $*" >&2
  cat "$SNMPD_DIR/snmpd.log" >&2 || true
  exit 1
}

kit_example
kit_version 'Product: LB-2\nSerial: 0042\nremark without separator\nFirmware: 2.4.1: rc\n'
snmpd_start "$V" "$VERSION_AGENT" "$S" "$STATUS_AGENT" || fail "snmpd did not start"

want_versions="$V.1 = STRING: \"LB-2\"
$V.2 = STRING: \"0042\"
$V.3 = STRING: \"2.4.1: rc\""
want_status=$(cat "$example")

got=$(snmp snmpwalk "$SNMPD_PEER" "$V") || fail "snmpwalk $V"
[ "$got" = "$want_versions" ] || fail "walk of the versions gave:
$got"
got=$(snmp snmpwalk "$SNMPD_PEER" "$S") || fail "snmpwalk $S"
[ "$got" = "$want_status" ] || fail "walk of the status tables gave:
$got"
for tool in snmpwalk snmpbulkwalk; do
  got=$(snmp $tool "$SNMPD_PEER" "$P") || fail "$tool $P"
  [ "$got" = "$want_versions
$want_status" ] || fail "$tool of the common parent gave:
$got"
done

got=$(snmp snmpget "$SNMPD_PEER" "$V.3" "$V.4" "$S.1.1.2.1") || true
[ "$got" = "$V.3 = STRING: \"2.4.1: rc\"
$V.4 = No Such Instance currently exists at this OID
$S.1.1.2.1 = STRING: \"net\"" ] || fail "snmpget gave:
$got"

# An OID longer than the objects': getnext goes on to the next object of the
# same agent, get names none.
got=$(snmp snmpgetnext "$SNMPD_PEER" "$V.1.0" "$S.1.1.1.1.0.0") || fail "snmpgetnext of long OIDs"
[ "$got" = "$V.2 = STRING: \"0042\"
$S.1.1.1.2 = INTEGER: 2" ] || fail "snmpgetnext of long OIDs gave:
$got"
got=$(snmp snmpget "$SNMPD_PEER" "$V.1.0" "$S.1.1.2.1.0") || true
[ "$got" = "$V.1.0 = No Such Instance currently exists at this OID
$S.1.1.2.1.0 = No Such Instance currently exists at this OID" ] || fail "snmpget of long OIDs gave:
$got"

# A set is refused, and the agent goes on answering.
snmp_set_refused "$V.1" || fail "snmpset was not refused"
got=$(snmp snmpget "$SNMPD_PEER" "$V.1") || fail "snmpget after set"
[ "$got" = "$V.1 = STRING: \"LB-2\"" ] || fail "snmpget after set gave: $got"
echo "both agents under snmpd: ok"
