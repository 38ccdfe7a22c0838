#!/usr/bin/env bash
# A `service` that never ends is killed, with its process group, after the
# agent's 5 s bound and counts as ended by a signal: status 2.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
here=$(cd "$(dirname "$0")" && pwd)
AGENT=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

kit_example
kit_service web hang
start=$(date +%s%N)
out=$(printf 'get\n.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.2\nget\n.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.1\n' | "$AGENT")
took=$((($(date +%s%N) - start) / 1000000))
[ "$out" = $'.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.2\ninteger\n2\n.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.1\ninteger\n1' ] ||
  fail "answers: '$out'"
[ "$took" -ge 5000 ] && [ "$took" -lt 30000 ] || fail "took $took ms"
[ -n "$(kit_pids service)" ] && [ -z "$(kit_alive service)" ] || fail "the hanging service still runs"
echo "probe bound: ok ($took ms)"
