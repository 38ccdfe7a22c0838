#!/usr/bin/env bash
# The agent's children close the agent's descriptors at a cost that does not
# grow with the descriptor limit: each child makes the same number of system
# calls between fork and exec at soft limits of 1024 and 20000.
set -euo pipefail
. "$(dirname "$0")/../../testkit/kit.sh"
here=$(cd "$(dirname "$0")" && pwd)
AGENT=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v strace > /dev/null || fail "strace is not installed"

hard=$(ulimit -Hn)
high=20000
[ "$hard" = unlimited ] || [ "$hard" -ge "$high" ] || high=$hard
[ "$high" -gt 1024 ] || fail "hard descriptor limit $hard leaves nothing to compare"

kit_example
# Per child: "<program> <system calls before its exec>", sorted.
child_calls() {
  local dir=$KIT/trace-$1
  mkdir -p "$dir"
  printf 'get\n.1.3.6.1.4.1.61492.4.2.1.2.1.1.3.1\n' |
    (ulimit -Sn "$1" && strace -f -ff -o "$dir/t" "$AGENT" > /dev/null)
  local f
  for f in "$dir"/t.*; do
    grep -q '^execve("/etc/init.d/functions"\|^execve("[^"]*/service"' "$f" || continue
    awk '/^execve\(/ { sub(/^execve\("/, ""); sub(/".*/, ""); print $0, n; exit } { n++ }' "$f"
  done | sort
}
low_calls=$(child_calls 1024)
high_calls=$(child_calls "$high")
echo "children at 1024:"; echo "$low_calls"
echo "children at $high:"; echo "$high_calls"
[ "$(echo "$low_calls" | wc -l)" = 2 ] || fail "expected one lister run and one probe"
[ "$low_calls" = "$high_calls" ] || fail "the children's system calls grow with the limit"
echo "fd limit: ok"
