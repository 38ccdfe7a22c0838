# shellcheck shell=bash
# Sourced by the lcd-tee tests, demo and benchmark: a private mount namespace
# with a /dev of its own, so that a stand-in LCD can sit at /dev/lcd without
# touching the machine's /dev.

# Re-runs the calling script inside a private mount namespace, unless it is
# already in one: `unshare --mount` as root, `unshare -r -m` as a user.
enter_private_namespace() {
  [ -n "${LCD_TEE_PRIVATE_NS:-}" ] && return 0
  export LCD_TEE_PRIVATE_NS=1
  if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
    exec unshare --mount --propagation private -- bash "$0" "$@"
  fi
  exec unshare --map-root-user --mount --propagation private -- bash "$0" "$@"
}

# Puts a fresh tmpfs over /dev holding only the common nodes (bound from the
# real ones) and no lcd. Call only inside the private namespace.
private_dev() {
  local d node
  d=$(mktemp -d)
  # mode 755: in a world-writable sticky directory, shell redirections that
  # create files could not open the bound nodes as a mapped user.
  mount -t tmpfs -o mode=755 lcd-tee-dev "$d"
  for node in null zero full random urandom; do
    : >"$d/$node"
    mount --bind "/dev/$node" "$d/$node"
  done
  ln -s /proc/self/fd "$d/fd"
  ln -s fd/0 "$d/stdin"
  ln -s fd/1 "$d/stdout"
  ln -s fd/2 "$d/stderr"
  # A copy of the tree rather than a move: as a mapped user, mount --move
  # moves but then reports failure.
  mount --rbind "$d" /dev
  umount --recursive "$d"
  rmdir "$d"
}
