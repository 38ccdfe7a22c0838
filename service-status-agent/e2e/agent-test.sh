#!/usr/bin/env bash
# The real agent at the real paths, fed as snmpd feeds it: the example table
# byte for byte, the loads and probes it runs, its exit statuses.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
here=$(cd "$(dirname "$0")" && pwd)
AGENT=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

kit_example
out=$("$AGENT" < "$here/worked-example.in")
diff <(printf '%s\n' "$out") "$here/worked-example.out" || fail "worked example"
# Loaded once, at start (which counts as the first request's load); each
# status probed once (the children's noise never reaches the answers).
[ "$(kit_calls lister | grep -c -x -- --list_sections)" = 1 ] || fail "lister runs"
diff <(kit_calls service | sort) <(printf '%s\n' 'net status' 'net status dns' \
  'net status ntp' 'web status') || fail "probes"

# Exit statuses: end of input after a command line, and inside a request.
set +e
out=$(printf 'PING\nPING' | "$AGENT"); rc=$?
[ "$rc" = 0 ] && [ "$out" = $'PONG\nNONE' ] || fail "PING without line feed: $rc '$out'"
out=$(printf 'getnext\n' | "$AGENT"); rc=$?
[ "$rc" = 1 ] && [ -z "$out" ] || fail "end after getnext: $rc '$out'"
set -e

# A lister that fails leaves the table empty; PING still answers.
kit_lister exit 1
out=$(printf 'PING\ngetnext\n.1.3.6.1.4.1.61492.4.2.1.2\n' | "$AGENT")
[ "$out" = $'PONG\nNONE' ] || fail "failed load: '$out'"
kit_lister exit 0

# A service that cannot be found through PATH: status 2.
out=$(printf 'get\n.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.1\n' | PATH=/usr/bin:/bin "$AGENT")
[ "$out" = $'.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.1\ninteger\n2' ] || fail "no service: '$out'"
echo "agent end to end: ok"
