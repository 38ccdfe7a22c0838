#!/usr/bin/env bash
# snmp-test.sh BUILD_DIR: the demo's SNMP part against that build names the
# objects through the MIB and shows the statuses that its stand-ins give.
set -euo pipefail
part=$(cd "$(dirname "$0")/.." && pwd)/snmp
out=$(BUILD_DIR=$1 "$part" 2>&1) || { echo "$out"; echo "FAIL: demo/snmp failed"; exit 1; }
failed=0
while IFS= read -r want; do
  grep -Eq "$want" <<<"$out" || { echo "FAIL: no line like: $want"; failed=1; }
done <<'WANT'
^APPLIANCE-STATUS-MIB::applianceVersionValue\.2 = STRING: LB2-000417$
^ +Index +Name +Status$
^ +3 +panel +stopped$
^ +SectionIndex +Index +Name +Status$
^ +1 +2 +ntp +stopped$
^ +2 +2 +health-checks +other$
^APPLIANCE-STATUS-MIB::applianceServiceStatus\.2\.2 = INTEGER: other\(2\)$
WANT
# The MIB and everything it imports must load without a word.
if grep -Eq 'Cannot find module|Unknown Object|Did not find' <<<"$out"; then
  echo "FAIL: the MIB did not load cleanly"
  failed=1
fi
[ "$failed" = 0 ] || echo "$out"
exit "$failed"
