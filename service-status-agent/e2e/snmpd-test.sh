#!/usr/bin/env bash
# A real client through Debian's snmpd: walk, get, bulkwalk and set against
# the example table served by the agent over pass_persist.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
here=$(cd "$(dirname "$0")" && pwd)
AGENT=$1
B=.1.3.6.1.4.1.61492.4.2.1.2
fail() {
  echo "FAIL: $*" >&2
  cat "$SNMPD_DIR/snmpd.log" >&2 || true
  exit 1
}

kit_example
snmpd_start "$B" "$AGENT" || fail "snmpd did not start"

want_walk=$(cat "$here/worked-example.walk")

got=$(snmp snmpwalk "$SNMPD_PEER" "$B") || fail "snmpwalk"
[ "$got" = "$want_walk" ] || fail "snmpwalk gave:
$got"
got=$(snmp snmpbulkwalk -Cr3 "$SNMPD_PEER" "$B") || fail "snmpbulkwalk"
[ "$got" = "$want_walk" ] || fail "snmpbulkwalk gave:
$got"
got=$(snmp snmpwalk "$SNMPD_PEER" "$B.2.1.3") || fail "snmpwalk of a column"
[ "$got" = "$B.2.1.3.1.1 = STRING: \"dns\"
$B.2.1.3.1.2 = STRING: \"ntp\"" ] || fail "column walk gave:
$got"

got=$(snmp snmpget "$SNMPD_PEER" "$B.1.1.2.2" "$B.2.1.3.1.2" "$B.1.1.2.3") || true
[ "$got" = "$B.1.1.2.2 = STRING: \"web\"
$B.2.1.3.1.2 = STRING: \"ntp\"
$B.1.1.2.3 = No Such Instance currently exists at this OID" ] || fail "snmpget gave:
$got"

# A set is refused, and the agent goes on answering.
snmp_set_refused "$B.1.1.2.1" || fail "snmpset was not refused"
got=$(snmp snmpget "$SNMPD_PEER" "$B.1.1.2.1") || fail "snmpget after set"
[ "$got" = "$B.1.1.2.1 = STRING: \"net\"" ] || fail "snmpget after set gave: $got"
# The agent was started once and never restarted (nor reloaded).
[ "$(kit_calls lister | grep -c -x -- --list_sections)" = 1 ] || fail "agent restarted"
echo "snmpd end to end: ok"
