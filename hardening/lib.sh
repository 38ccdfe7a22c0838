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
mount -t tmpfs tmpfs /tmp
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
  for d in "${overlays[@]}"; do umount "$d"; done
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
