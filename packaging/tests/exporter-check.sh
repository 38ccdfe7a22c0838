#!/usr/bin/env bash
# The monitoring files: snmp.yml is what make-snmp-yml makes of
# generator.yml today, snmp_exporter loads it, its metrics are the three
# with values (no index or name series), and promtool accepts the example
# configuration and the alert rules and runs their unit test.
# Usage: exporter-check.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
dir=$src/packaging/prometheus
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if "$dir/make-snmp-yml" "$src/packaging/mibs" "$src/packaging/tests/base-mibs" \
     >"$out/snmp.yml" 2>"$out/gen.err"; then
  diff -u "$dir/snmp.yml" "$out/snmp.yml" >"$out/diff" \
    || fail "snmp.yml differs from what generator.yml gives; run make-snmp-yml:
$(cat "$out/diff")"
else
  fail "make-snmp-yml: $(cat "$out/gen.err")"
fi

prometheus-snmp-exporter --dry-run --config.file="$dir/snmp.yml" >"$out/dry" 2>&1 \
  || fail "snmp_exporter rejects snmp.yml: $(cat "$out/dry")"

metrics=$(sed -n 's/^  - name: //p' "$dir/snmp.yml" | sort | tr '\n' ' ')
[ "$metrics" = "applianceSectionStatus applianceServiceStatus applianceVersionValue " ] \
  || fail "metrics: $metrics"

promtool check rules "$dir/alerts.yml" >"$out/p" 2>&1 || fail "$(cat "$out/p")"
promtool check config "$dir/prometheus.yml" >"$out/p" 2>&1 || fail "$(cat "$out/p")"
promtool test rules "$src/packaging/tests/alerts-test.yml" >"$out/p" 2>&1 || fail "$(cat "$out/p")"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: snmp.yml up to date and loadable; rules checked and tested"
