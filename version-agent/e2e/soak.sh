#!/usr/bin/env bash
# A long run of the version agent: soak.sh AGENT REQUESTS STEPS [valgrind]
# Mixed requests with resident memory and open descriptors watched. With
# "valgrind" the agent runs under valgrind --leak-check=full, and any error
# or lost block fails the test.
set -euo pipefail
agent=$(realpath "$1") requests=$2 steps=$3 mode=${4:-plain}
source "$(dirname "$0")/../../testkit/kit.sh"

soak_command "$agent" "$mode"

kit_version 'Product: LB-2\nFirmware: 2.4.1: rc\r\nno separator\nBuild: \nSerial: 0042'
"$KIT_BIN/soak" --kind version --requests "$requests" --steps "$steps" "${judge[@]}" \
  -- "${run[@]}" 2>/tmp/err && status=0 || status=$?
cat /tmp/err
[ $status = 0 ] || fail "soak"
[ -s /tmp/err ] && fail "something was written to standard error"
if [ "$mode" = valgrind ]; then
  if [ -s /tmp/valgrind.log ]; then fail "valgrind"; cat /tmp/valgrind.log; else pass "valgrind: no errors, no leaks"; fi
fi
finish
