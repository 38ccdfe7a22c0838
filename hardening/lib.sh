# Shared by the hardening tests: a private mount namespace with a private
# /tmp and writable overlays on the appliance's fixed folders, so that the
# real binaries run at their real paths without changing the machine.
# Source it first thing; it re-runs the calling script inside the namespace.

if [ -z "${IN_PRIVATE_NS:-}" ]; then
  ns=(unshare --mount --propagation private)
  [ "$(id -u)" = 0 ] || ns=(unshare -r -m --propagation private)
  exec env IN_PRIVATE_NS=1 "${ns[@]}" bash "$0" "$@"
fi

scratch=$(mktemp -d /dev/shm/hardening.XXXXXX)
overlays=()
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/private-tmp.sh"
private_tmp "$(cd "$(dirname "$0")" && pwd)" "$PWD" "$@"
mkdir -p /tmp/standin

# overlay DIR: makes DIR writable for this namespace alone.
overlay() {
  local dir=$1 n=${#overlays[@]}
  mkdir -p "$scratch/$n/upper" "$scratch/$n/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$n/upper,workdir=$scratch/$n/work" "$dir"
  overlays+=("$dir")
}
cleanup_ns() {
  local d
  for d in "${overlays[@]}"; do umount -l "$d"; done
  rm -rf "$scratch"
}
trap cleanup_ns EXIT

failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" = 0 ]; then echo "all passed"; else echo "$failures failed"; exit 1; fi
}

# run_agent NAME AGENT WANT_STATUS WANT_OUTPUT INPUT: feeds INPUT to AGENT
# and checks its exit status, its whole output and an empty standard error.
run_agent() {
  local name=$1 agent=$2 want_status=$3 want=$4 input=$5 status=0
  printf '%s' "$input" | "$agent" >/tmp/out 2>/tmp/err || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat /tmp/out; echo x)" != "$want"x ] || [ -s /tmp/err ]; then
    fail "$name (status $status)"
    echo "--- got"; head -c 2000 /tmp/out | cat -A; echo "--- stderr"; head -c 2000 /tmp/err
  else
    pass "$name"
  fi
}

# --- The status agent among stand-ins (needs an overlay of /etc/init.d) ---

# appliance STANDIN FAKE_CLOCK: the stand-in lister and `service` in place,
# the clock file at its start, logging on.
appliance() {
  overlay /etc/init.d
  mkdir -p /tmp/standin/bin
  chmod 777 /tmp/standin
  install -m 755 "$1" /tmp/standin/bin/service
  install -m 755 "$1" /etc/init.d/functions
  export PATH=/tmp/standin/bin:$PATH
  fake_clock=$2
  clock_ms=1700000000000
  echo $clock_ms >/tmp/clock
  : >/tmp/standin/log
}
# advance_clock MS: moves the agent's wall clock on.
advance_clock() {
  clock_ms=$((clock_ms + $1))
  echo $clock_ms >/tmp/clock.part && mv /tmp/clock.part /tmp/clock
}

# start_agent AGENT [COMMAND PREFIX...]: runs the agent in the background
# on a fifo (written through descriptor 7), with the test clock.
start_agent() {
  local agent=$1
  shift
  rm -f /tmp/in && mkfifo /tmp/in && : >/tmp/out && : >/tmp/err
  "$@" env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$fake_clock" \
    FAKE_CLOCK_FILE=/tmp/clock "$agent" </tmp/in >/tmp/out 2>/tmp/err &
  agent_pid=$!
  exec 7>/tmp/in
}
# stop_agent: closes its input; it must exit with status 0 and have written
# nothing to standard error.
stop_agent() {
  local st=0
  exec 7>&-
  wait "$agent_pid" || st=$?
  [ $st = 0 ] || fail "agent exit status $st"
  if [ -s /tmp/err ]; then fail "standard error"; head -c 2000 /tmp/err; fi
}
# ask NAME REQUEST WANT [SECONDS]: sends REQUEST and checks that the answer
# that follows is WANT (both as printf %s, WANT ending in a line feed).
ask() {
  local name=$1 req=$2 want=$3 limit=${4:-30} before got deadline
  before=$(stat -c %s /tmp/out)
  printf '%s' "$req" >&7
  deadline=$((SECONDS + limit))
  while [ $(($(stat -c %s /tmp/out) - before)) -lt ${#want} ] && [ $SECONDS -lt $deadline ]; do
    sleep 0.05
  done
  sleep 0.05
  got=$(tail -c +$((before + 1)) /tmp/out; echo x)
  if [ "$got" = "${want}x" ]; then pass "$name"; else
    fail "$name"; echo "--- want"; printf '%s' "$want" | cat -A; echo "--- got"; printf '%s' "${got%x}" | head -c 2000 | cat -A
  fi
}
# pids_of PROGRAM: the pids of the stand-in runs as PROGRAM (argument 0).
pids_of() {
  local f
  for f in /tmp/standin/argv.*; do
    [ -e "$f" ] || continue
    [ "$(tr '\0' '\n' <"$f" | head -n 1)" = "$1" ] && echo "${f##*.}"
  done
}
