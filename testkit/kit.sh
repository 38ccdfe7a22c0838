# shellcheck shell=bash
# The private appliance. Source it first thing in a bash script: it re-runs
# that script inside a private mount namespace (as root `unshare --mount`,
# otherwise a user namespace), with a private /tmp, so that the real binaries
# meet the real fixed paths without changing this machine. See README.md.

KIT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The kit's helper programs (standin, soak, fake_clock.so, fake_ipvs.so).
KIT_BIN=$(realpath -m "${TESTKIT_BIN:-${BUILD_DIR:-$KIT_DIR/../build/host}/testkit}")
export TESTKIT_BIN=$KIT_BIN

# KIT_USERNS is 1 in a user namespace, where only root is mapped. With
# KIT_PIDNS=1 set before sourcing, the script also gets a private pid
# namespace (it runs as its init; everything in it ends with the script), so
# that it sees only its own processes and may set ns_last_pid.
if [ -z "${KIT_NS:-}" ]; then
  export KIT_NS=1 KIT_USERNS=
  _kit_pidns=()
  [ "${KIT_PIDNS:-}" != 1 ] || _kit_pidns=(--pid --fork --kill-child --mount-proc)
  if [ "$(id -u)" = 0 ] && unshare --mount true 2> /dev/null; then
    exec unshare --mount --propagation private "${_kit_pidns[@]}" -- bash "$0" "$@"
  fi
  KIT_USERNS=1 exec unshare -r -m --propagation private "${_kit_pidns[@]}" -- bash "$0" "$@"
fi

# kit_private_tmp PATH...: a private tmpfs (mode 1777) on /tmp; the folders
# under /tmp that hold any PATH stay visible through it, so a checkout or a
# build under /tmp works as well as one anywhere else.
kit_private_tmp() {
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
    mount -t tmpfs kit-tmp-keep /mnt
    for p in "${keep[@]}"; do
      mkdir -p "/mnt/$i" && mount --bind "$p" "/mnt/$i"
      i=$((i + 1))
    done
  fi
  mount -t tmpfs kit-tmp /tmp
  chmod 1777 /tmp
  i=0
  for p in "${keep[@]}"; do
    mkdir -p "$p" && mount --bind "/mnt/$i" "$p"
    i=$((i + 1))
  done
}

# The script, the kit, its helpers, the working directory and the arguments
# stay visible.
kit_private_tmp "$(cd "$(dirname "$0")" && pwd)" "$KIT_DIR" "$KIT_BIN" "$PWD" "$@"
KIT=/tmp/kit          # the kit's scratch space
KIT_STANDIN=/tmp/standin  # what the stand-ins read and log (fixed in standin.cc)
mkdir -p "$KIT/overlay" "$KIT_STANDIN/bin"
chmod 777 "$KIT_STANDIN"  # agents may run as another user

# kit_on_exit COMMAND: runs COMMAND (eval) when the script ends, the last
# registered first; the script's exit status stays its own.
_kit_exit_cmds=()
kit_on_exit() { _kit_exit_cmds=("$1" "${_kit_exit_cmds[@]}"); }
_kit_exit() {
  local c
  for c in "${_kit_exit_cmds[@]}"; do eval "$c" || true; done
}
trap _kit_exit EXIT

# kit_overlay DIR: makes DIR writable for this namespace alone (once; a
# folder under one already overlaid is writable already).
_kit_overlays=()
kit_overlay() {
  local dir=$1 d n=${#_kit_overlays[@]}
  for d in "${_kit_overlays[@]}"; do
    case "$dir/" in "$d"/*) return 0 ;; esac
  done
  mkdir -p "$KIT/overlay/$n/upper" "$KIT/overlay/$n/work"
  mount -t overlay kit-overlay \
    -o "lowerdir=$dir,upperdir=$KIT/overlay/$n/upper,workdir=$KIT/overlay/$n/work" "$dir" || return 1
  _kit_overlays+=("$dir")
}

# kit_install_deb DEB: the package's files at their real paths, as if
# installed (no maintainer scripts run): each folder of it under /etc, and
# each other top folder (/usr, ...), is overlaid and the files copied in.
# Call it before the other fixtures: an overlay hides those made below it.
kit_install_deb() {
  local root=$KIT/deb.$((++_kit_debs)) d
  mkdir -p "$root" && dpkg -x "$1" "$root" || return 1
  for d in "$root"/* "$root"/etc/*; do
    [ -d "$d" ] && [ "$d" != "$root/etc" ] || continue
    d=${d#"$root"}
    # A folder the machine lacks is made in an overlay of its parent.
    if [ -d "$d" ]; then kit_overlay "$d"; else kit_overlay "$(dirname "$d")"; fi || return 1
    mkdir -p "$d" && cp -a "$root$d/." "$d/" || return 1
  done
}
_kit_debs=0

# --- The section lister and `service` ---

# kit_standins: the stand-in at /etc/init.d/functions and as `service`
# first in PATH, logging on. The other stand-in functions call it.
kit_standins() {
  [ -x "$KIT_STANDIN/bin/service" ] && return 0
  [ -x "$KIT_BIN/standin" ] || { echo "kit: $KIT_BIN/standin is not built" >&2; return 1; }
  [ -d /etc/init.d ] || { echo "kit: /etc/init.d is missing" >&2; return 1; }
  kit_overlay /etc/init.d
  install -m 755 "$KIT_BIN/standin" /etc/init.d/functions
  install -m 755 "$KIT_BIN/standin" "$KIT_STANDIN/bin/service"
  export PATH="$KIT_STANDIN/bin:$PATH"
  : > "$KIT_STANDIN/log"
}

# kit_listing TEXT: what the lister prints (printf %b).
kit_listing() { kit_standins && printf '%b' "$1" > "$KIT_STANDIN/listing"; }

# kit_lister ACTION...: what the lister does after printing: exit N, signal
# [N], hang, sleep S [N], burn S [N] (before printing), flood, close-run,
# daemon. Default: exit 0.
kit_lister() { kit_standins && echo "$*" > "$KIT_STANDIN/lister"; }

# kit_service KEY ACTION...: `service` run for KEY ("section",
# "section/service", or "*" for any other) does ACTION: exit N, signal [N],
# hang, sleep S [N], burn S [N] (CPU seconds), hash. The last rule for a key
# wins; keys without a rule: hash (argument bytes summed, modulo 4).
kit_service() { kit_standins && printf '%s\t%s\n' "${*:2}" "$1" >> "$KIT_STANDIN/service"; }

# kit_service_reset: forgets every kit_service rule.
kit_service_reset() { kit_standins && : > "$KIT_STANDIN/service"; }

# kit_log on|off: whether each stand-in run is logged (on by default).
kit_log() {
  kit_standins || return 1
  if [ "$1" = on ]; then : > "$KIT_STANDIN/log"; else rm -f "$KIT_STANDIN/log"; fi
}

# kit_log_reset: forgets the runs logged so far.
kit_log_reset() { rm -f "$KIT_STANDIN"/run.* "$KIT_STANDIN"/argv.* "$KIT_STANDIN"/fds.*; }

# kit_pids ROLE: the pids of the logged runs of ROLE (lister, service or
# grandchild), in the order they started.
kit_pids() {
  local f
  for f in "$KIT_STANDIN"/run.*; do
    [ -e "$f" ] || continue
    if grep -qx "role $1" "$f"; then echo "$(sed -n 's/^start //p' "$f") ${f##*.}"; fi
  done | sort -n | cut -d' ' -f2
}

# kit_calls ROLE: one line per logged run of ROLE, in start order: its
# arguments after the program name, joined by spaces.
kit_calls() {
  local pid
  for pid in $(kit_pids "$1"); do
    tr '\0' '\n' < "$KIT_STANDIN/argv.$pid" | tail -n +2 | paste -sd' '
  done
}

# kit_run PID KEY: a value from that run's log: role, start, end (empty
# while it runs or when it died), sigign, sigblk (hex as in /proc).
# Times are monotonic ms, the clock of kit_now.
kit_run() { sed -n "s/^$2 //p" "$KIT_STANDIN/run.$1"; }

# kit_alive ROLE: the pids of logged runs of ROLE that still run (a pid
# that another program has taken since does not count).
kit_alive() {
  local pid
  for pid in $(kit_pids "$1"); do
    if kill -0 "$pid" 2> /dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2> /dev/null; then
      case "$(cat "/proc/$pid/comm" 2> /dev/null)" in service | functions) echo "$pid" ;; esac
    fi
  done
}

# kit_probes: how many probes run now: live `service` runs that lead their
# own process group, as each probe does (the agent kills a probe by its
# group) and nothing a probe starts does. It counts every process it can see:
# use it under KIT_PIDNS=1.
kit_probes() {
  ps -e -o pid=,pgid=,stat=,comm= | awk '$1 == $2 && $3 !~ /^Z/ && $4 == "service" { n++ } END { print n + 0 }'
}

# kit_now: the monotonic clock in ms.
kit_now() { "$KIT_BIN/standin" now; }

# kit_example: the worked example: section 1 net with dns and ntp, section
# 2 web without services; statuses net 1 (running), web 0, dns 2, ntp 1.
kit_example() {
  kit_service_reset
  kit_listing 'net dns\nnet ntp\nweb\n'
  kit_service net exit 0
  kit_service web exit 1
  kit_service net/dns exit 3
  kit_service net/ntp exit 0
}

# --- The factory version file ---

KIT_VERSION_FILE=/usr/share/factory/version
# kit_version TEXT: the version file's content (printf %b); /usr/share is
# overlaid, so the file may also be removed or replaced.
kit_version() {
  kit_overlay /usr/share && mkdir -p /usr/share/factory || return 1
  # A folder of the machine's own is not ours to write in a user namespace.
  if [ ! -w /usr/share/factory ]; then
    mount -t tmpfs -o mode=755 kit-factory /usr/share/factory || return 1
  fi
  printf '%b' "$1" > "$KIT_VERSION_FILE"
}

# --- Preloaded stand-ins for the clock and the kernel's IPVS table ---

# The clocks of programs run by kit_with_clock. KIT_CLOCK is their file:
# "OFFSET WALL", OFFSET ms added to the monotonic clocks, WALL the wall
# clock in ms since the epoch or "-" for the real one (see fake_clock.cc).
KIT_CLOCK=$KIT/clock
_kit_clock_write() { echo "$1 $2" > "$KIT_CLOCK.part" && mv "$KIT_CLOCK.part" "$KIT_CLOCK"; }
_kit_clock_read() {
  [ -e "$KIT_CLOCK" ] || _kit_clock_write 0 -
  read -r _kit_offset _kit_wall < "$KIT_CLOCK"
}
# kit_clock [WALL_MS]: the clocks start again: the monotonic ones real, the
# wall clock real or, given WALL_MS, reading that (ms since the epoch).
kit_clock() { _kit_clock_write 0 "${1:--}"; }
# kit_clock_advance MS: MS pass at once: the monotonic clocks move on, and
# so does a wall clock that kit_clock or kit_wall_clock set.
kit_clock_advance() {
  _kit_clock_read
  [ "$_kit_wall" = - ] || _kit_wall=$((_kit_wall + $1))
  _kit_clock_write $((_kit_offset + $1)) "$_kit_wall"
}
# kit_wall_clock MS|real: the wall clock alone is set, as NTP steps it.
kit_wall_clock() {
  _kit_clock_read
  if [ "$1" = real ]; then _kit_clock_write "$_kit_offset" -; else _kit_clock_write "$_kit_offset" "$1"; fi
}
# kit_with_clock COMMAND...: runs COMMAND on those clocks; its children
# inherit them (the stand-ins log the real monotonic clock all the same).
# KIT_WITH_CLOCK is the same as a command prefix, for programs that run others.
KIT_WITH_CLOCK=(env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$KIT_BIN/fake_clock.so"
  FAKE_CLOCK_FILE="$KIT_CLOCK")
kit_with_clock() {
  [ -e "$KIT_CLOCK" ] || kit_clock
  "${KIT_WITH_CLOCK[@]}" "$@"
}
# kit_with_ipvs COMMAND...: runs COMMAND with one IPVS service, TCP
# 10.0.0.1:80 with real servers 192.168.0.1:80 and 192.168.0.2:80, in place
# of the kernel's (see fake_ipvs.cc).
KIT_WITH_IPVS=(env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$KIT_BIN/fake_ipvs.so")
kit_with_ipvs() { "${KIT_WITH_IPVS[@]}" "$@"; }
# kit_without_pidfd COMMAND...: runs COMMAND with pidfd_open failing (ENOSYS),
# as on an old kernel (see no_pidfd.cc). Also KIT_WITHOUT_PIDFD.
KIT_WITHOUT_PIDFD=(env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$KIT_BIN/no_pidfd.so")
kit_without_pidfd() { "${KIT_WITHOUT_PIDFD[@]}" "$@"; }

# --- /dev/lcd ---

# kit_private_dev: a fresh /dev holding only null, zero, full, random,
# urandom (bound from the real ones) and the fd links; no lcd (once).
kit_private_dev() {
  [ -e /dev/.kit ] && return 0
  local d=$KIT/dev node
  mkdir -p "$d"
  # mode 755: in a world-writable sticky folder, redirections that create
  # files could not open the bound nodes as a mapped user.
  mount -t tmpfs -o mode=755 kit-dev "$d"
  for node in null zero full random urandom; do
    : > "$d/$node"
    mount --bind "/dev/$node" "$d/$node"
  done
  ln -s /proc/self/fd "$d/fd"
  ln -s fd/0 "$d/stdin"
  ln -s fd/1 "$d/stdout"
  ln -s fd/2 "$d/stderr"
  : > "$d/.kit"
  # A copy of the tree rather than a move: as a mapped user, mount --move
  # moves but then reports failure.
  mount --rbind "$d" /dev
  umount --recursive "$d"
}

# kit_lcd file|fifo|none: a stand-in LCD at /dev/lcd: an empty file, a
# FIFO (someone must read it), or none at all.
kit_lcd() {
  kit_private_dev
  rm -f /dev/lcd
  case "$1" in
    file) : > /dev/lcd ;;
    fifo) mkfifo /dev/lcd ;;
    none) ;;
    *) echo "kit_lcd: file, fifo or none" >&2; return 1 ;;
  esac
}

# kit_lcd_reader FILE: a reader of the FIFO /dev/lcd copying what arrives to
# FILE in the background (pid in KIT_LCD_READER). The kit holds the FIFO open
# at both ends until kit_lcd_reader_end, so a writer that does not wait for a
# reader (lcd-tee) finds one, and the reader sees no end before it came.
kit_lcd_reader() {
  local rd  # opened here, so the reader is there when this returns
  exec {KIT_LCD_HOLD}<>/dev/lcd {rd}</dev/lcd
  cat <&"$rd" >"$1" {KIT_LCD_HOLD}>&- &
  KIT_LCD_READER=$!
  exec {rd}<&-
}

# kit_lcd_reader_end: lets go of the FIFO and waits for the reader, which ends
# once every writer has closed it.
kit_lcd_reader_end() {
  exec {KIT_LCD_HOLD}>&-
  wait "$KIT_LCD_READER"
}

. "$KIT_DIR/snmpd.sh"
. "$KIT_DIR/drive.sh"
