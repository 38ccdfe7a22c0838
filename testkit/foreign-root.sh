# shellcheck shell=bash
# Debian roots of another architecture, run under qemu-user without touching
# the machine's binfmt_misc handlers (sourced, after kit.sh or alone). Needs
# real root (for a full uid map) and Linux >= 6.7 (binfmt_misc per user
# namespace). See README.md.

# kit_foreign_ns ARCH COMMAND...: runs COMMAND as root of a new user namespace in
# which uids and gids 0-65535 map to themselves (a root's own users keep
# working), with its own mount, pid and network namespaces: /proc is the new
# pid namespace's, loopback is up, and a private binfmt_misc instance runs
# ARCH's programs with qemu-ARCH-static, registered with flag F so that it
# serves chroots without a copy inside. Everything started in it ends with
# COMMAND. ARCH: arm (32-bit little-endian, armel and armhf), or native
# (the machine's own: no emulation, the same namespaces).
kit_foreign_ns() {
  local arch=$1 magic mask fifo pid rc=0 handler=
  shift
  case $arch in
    arm)
      magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
      mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
      handler=":foreign-$arch:M::$magic:$mask:/usr/bin/qemu-$arch-static:F"
      ;;
    native) ;;
    *) echo "kit_foreign_ns: unknown architecture $arch" >&2; return 1 ;;
  esac
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/foreign-ns.XXXXXX")
  mkfifo -m 600 "$fifo"
  # The child waits on the FIFO until its uid and gid maps are written: only
  # a process outside the namespace may write a map of more than one id.
  KIT_FOREIGN_HANDLER=$handler \
    unshare --user --mount --pid --net --fork --kill-child --propagation private -- \
    bash -c '
      read -r _ <"$0" || exit 1
      set -e
      mount -t proc proc /proc
      if [ -n "$KIT_FOREIGN_HANDLER" ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
        printf "%s" "$KIT_FOREIGN_HANDLER" >/proc/sys/fs/binfmt_misc/register
      fi
      unset KIT_FOREIGN_HANDLER
      ip link set lo up
      exec "$@"' "$fifo" "$@" &
  pid=$!
  while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if echo '0 0 65536' >"/proc/$pid/uid_map" && echo '0 0 65536' >"/proc/$pid/gid_map"; then
    echo go >"$fifo"
  else
    kill "$pid" 2>/dev/null
  fi
  rm -f "$fifo"
  wait "$pid" || rc=$?
  return $rc
}

# kit_foreign_root ARCH SUITE PACKAGES: prints the path of the machine's
# cached tarball of that root, made the first time (scripts/make-root, which
# says how); exit status as make-root's.
kit_foreign_root() {
  "$(dirname "${BASH_SOURCE[0]}")/../scripts/make-root" "$@"
}

# kit_foreign_unpack WORK TARBALL: unpacks TARBALL into a fresh folder of
# WORK, removed when the script ends, and sets `run` (that folder) and
# `root` (the root in it). Roots that a run killed at its time limit left
# behind go first.
kit_foreign_unpack() {
  mkdir -p "$1"
  rm -rf --one-file-system "$1"/run.*
  run=$(mktemp -d "$1/run.XXXXXX")
  kit_on_exit 'rm -rf --one-file-system "$run"'
  root=$run/root
  mkdir "$root"
  tar -C "$root" --zstd -xf "$2"
}

# kit_foreign_standins STANDIN: in `root`, the stand-in program STANDIN (built
# for the root's architecture) as the section lister and as `service`,
# reading and logging what the kit's functions write to $KIT_STANDIN, which
# is bound into the root until the script ends.
kit_foreign_standins() {
  mkdir -p "$root$KIT_STANDIN"
  mount --bind "$KIT_STANDIN" "$root$KIT_STANDIN"
  kit_on_exit 'umount "$root$KIT_STANDIN"'
  install -m 755 "$1" "$root/etc/init.d/functions"
  install -m 755 "$1" "$root/tmp/service"
}
