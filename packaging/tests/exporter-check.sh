#!/usr/bin/env bash
# The monitoring files with this machine's (Debian 12's) tools:
# snmp-0.21.yml is what make-snmp-yml makes of generator-0.21.yml today,
# snmp_exporter 0.21 loads it, its metrics are the three with values (no
# index or name series), split into the statuses' module and the versions'
# one; promtool accepts the example configuration and the alert rules and
# runs their unit tests. Debian 13's tools check snmp.yml in
# monitoring-host-test.sh.
# Usage: exporter-check.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
dir=$src/packaging/prometheus
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if "$dir/make-snmp-yml" "$dir/generator-0.21.yml" "$out" "$src/packaging/mibs" \
     "$src/packaging/tests/base-mibs" 2>"$out/gen.err"; then
  diff -u "$dir/snmp-0.21.yml" "$out/snmp-0.21.yml" >"$out/diff" \
    || fail "snmp-0.21.yml differs from what generator-0.21.yml gives; run make-snmp-yml:
$(cat "$out/diff")"
else
  fail "make-snmp-yml: $(cat "$out/gen.err")"
fi

prometheus-snmp-exporter --dry-run --config.file="$dir/snmp-0.21.yml" >"$out/dry" 2>&1 \
  || fail "snmp_exporter rejects snmp-0.21.yml: $(cat "$out/dry")"

# module: its metrics
modules=$(awk '/^[a-z_]+:$/ {m = $1} /^  - name: / {print m, $3}' "$dir/snmp-0.21.yml" | sort | paste -sd,)
[ "$modules" = "appliance: applianceSectionStatus,appliance: applianceServiceStatus,appliance_version: applianceVersionValue" ] \
  || fail "modules and metrics of snmp-0.21.yml: $modules"
modules=$(awk '/^  [a-z_]+:$/ {m = $1} /^    - name: / {print m, $3}' "$dir/snmp.yml" | sort | paste -sd,)
[ "$modules" = "appliance: applianceSectionStatus,appliance: applianceServiceStatus,appliance: applianceVersionValue" ] \
  || fail "modules and metrics of snmp.yml: $modules"
# The agent's 5 s bound, the reload's 10 s and a margin: no retry before
# the answer is overdue.
for f in snmp.yml snmp-0.21.yml; do
  t=$(grep -E '^ *timeout: ' "$dir/$f" | sort -u | awk '{print $2}' | paste -sd,)
  [ "$t" = 20s ] || fail "$f: timeouts $t"
done

# The exporter's budget for one request (its timeout, retries included)
# and a margin fit in the example's scrape timeout: a walk that gets no
# answer fails before Prometheus gives up on it.
budget=$(awk '/^ *timeout: / {sub(/s$/, "", $2); t = $2} /^ *retries: / {r = $2} END {print t * (r + 1)}' "$dir/snmp-0.21.yml")
scrape_timeout=$(awk '/^ *scrape_timeout: / {sub(/s$/, "", $2); print $2}' "$dir/prometheus.yml")
[ "$scrape_timeout" -ge $((budget + 5)) ] \
  || fail "prometheus.yml: scrape_timeout ${scrape_timeout}s, not above the exporter's ${budget}s and a margin"
grep -q "never below $((budget + 5)) s" "$src/README.md" || fail "README.md does not give the scrape timeout's floor, $((budget + 5)) s"

# Every exporter command line the pages give listens on 127.0.0.1 alone,
# or on the monitoring host's address behind its web configuration.
while read -r line; do
  [[ $line == *--web.listen-address=127.0.0.1:* ]] || fail "an exporter that listens on every address: $line"
done < <(grep -h -E '^ *ARGS=|^prometheus-snmp-exporter' "$src/README.md" "$src/docs/man/"*.8)
grep -q -- '--web.listen-address=192.0.2.5:9116 --web.config.file=' "$src/README.md" \
  || fail "README.md: no listen address with a web configuration for a remote Prometheus"

promtool check rules "$dir/alerts.yml" >"$out/p" 2>&1 || fail "$(cat "$out/p")"
promtool check config "$dir/prometheus.yml" >"$out/p" 2>&1 || fail "$(cat "$out/p")"
(cd "$dir" && promtool test rules alerts-test.yml) >"$out/p" 2>&1 || fail "$(cat "$out/p")"

# The drop-in's instructions for opening snmpd, which the Debian 13 test
# follows, are the ones the README and the manual page give.
. "$src/packaging/tests/dropin-steps.sh"
dropin=$src/packaging/snmpd/drop-in.conf.in
readme=$src/README.md
man=$src/docs/man/service-status-agent.8
step1=$(dropin_step "$dropin" 1)
lines=$(dropin_step "$dropin" 2; dropin_step "$dropin" 3; dropin_step "$dropin" 4; dropin_v2c "$dropin")
[ "$(wc -l <<<"$step1")" = 1 ] && [ "$(wc -l <<<"$lines")" = 11 ] \
  || fail "the drop-in's instructions are not where they were"
grep -qF -- "$step1" "$readme" || fail "README.md lacks the drop-in's command: $step1"
# The page breaks the sed command into its expressions.
for e in $(grep -o "'s/[^']*'" <<<"$step1"); do
  grep -qF -- "${e//\\/\\e}" "$man" || fail "service-status-agent.8 lacks $e"
done
while read -r line; do
  grep -qF -- "$line" "$readme" || fail "README.md lacks: $line"
  grep -qF -- "${line//\\/\\e}" "$man" || fail "service-status-agent.8 lacks: $line"
done <<<"$lines"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: snmp-0.21.yml up to date and loadable; rules checked and tested"
