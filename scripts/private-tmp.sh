# Sourced by tests that run in a private mount namespace.
#
#   private_tmp PATH...  mounts a private tmpfs (mode 1777) on /tmp; the
#       folders under /tmp that hold any PATH (the tests' own scripts, the
#       binaries under test, the working directory) stay visible through it,
#       so a checkout under /tmp works as well as one anywhere else.
private_tmp() {
  local keep=() p top i=0
  for p in "$@"; do
    case "$p" in
      /tmp/?*)
        top=${p#/tmp/}
        top=/tmp/${top%%/*}
        [ -e "$top" ] && keep+=("$top")
        ;;
    esac
  done
  if [ ${#keep[@]} -gt 0 ]; then
    mount -t tmpfs private-tmp-keep /mnt
    for p in "${keep[@]}"; do
      mkdir -p "/mnt/$i" && mount --bind "$p" "/mnt/$i"
      i=$((i + 1))
    done
  fi
  mount -t tmpfs private-tmp /tmp
  chmod 1777 /tmp
  i=0
  for p in "${keep[@]}"; do
    mkdir -p "$p" && mount --bind "/mnt/$i" "$p"
    i=$((i + 1))
  done
}
