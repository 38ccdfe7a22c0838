#!/usr/bin/env bash
# What the agent inherits from whoever starts it neither stops it from
# serving nor reaches its children: an ignored SIGCHLD, signals ignored or
# blocked (real-time ones too), a stray descriptor above 255. Each case
# serves the worked example byte for byte, and every child starts with every
# signal at its default, none blocked, and descriptors 0, 1 and 2 alone.
set -euo pipefail
agent=$(realpath "$1")
. "$(dirname "$0")/../../testkit/kit.sh"
here=$(cd "$(dirname "$0")" && pwd)
kit_example

# case | what the agent is started under
while IFS='|' read -r name prefix; do
  read -ra under <<< "$prefix"
  kit_log_reset
  # The prefix really does it: a stand-in run under it logs what it inherits.
  (exec 1000< /dev/null && "${under[@]}" service x status > /dev/null 2>&1) || true
  pid=$(kit_pids service)
  echo "$name: a stand-in under it logs sigign $(kit_run "$pid" sigign), sigblk $(kit_run "$pid" sigblk)," \
    "$(grep -c '^1000 ' "$KIT_STANDIN/fds.$pid") descriptor 1000"
  kit_log_reset
  st=0
  (exec 1000< /dev/null && "${under[@]}" "$agent" < "$here/worked-example.in" > /tmp/out 2> /tmp/err) || st=$?
  if [ $st = 0 ] && diff "$here/worked-example.out" <(printf '%s\n' "$(cat /tmp/out)") > /dev/null && [ ! -s /tmp/err ]; then
    pass "$name: the worked example served"
  else
    fail "$name: status $st"
    diff "$here/worked-example.out" <(printf '%s\n' "$(cat /tmp/out)") | head -n 20 || true
    head -c 2000 /tmp/err
  fi
  bad=() n=0
  for pid in $(kit_pids lister) $(kit_pids service); do
    n=$((n + 1))
    [ "$(kit_run "$pid" sigign)" = 0000000000000000 ] && [ "$(kit_run "$pid" sigblk)" = 0000000000000000 ] &&
      [ "$(cut -d' ' -f1 "$KIT_STANDIN/fds.$pid" | sort -n | paste -sd' ')" = "0 1 2" ] ||
      bad+=("$(kit_run "$pid" role) $pid: sigign $(kit_run "$pid" sigign) sigblk $(kit_run "$pid" sigblk)," \
        "descriptors $(cut -d' ' -f1 "$KIT_STANDIN/fds.$pid" | paste -sd' ')")
  done
  [ $n = 5 ] && [ ${#bad[@]} = 0 ] && pass "$name: $n children, each with default signals and 0, 1, 2 alone" ||
    fail "$name: $n children; ${bad[*]}"
done << 'T'
SIGCHLD ignored|env --ignore-signal=CHLD
signals ignored and blocked, real-time ones too|env --ignore-signal=PIPE,QUIT,RTMIN+3,RTMAX --block-signal=USR1,RTMIN,RTMAX-1
T
finish
