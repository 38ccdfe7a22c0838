# shellcheck shell=bash
# The emulated board (sourced): a single-core 32-bit ARM machine in
# qemu-system-arm with 256 MiB, the ARM kernel of the ipvs-stats VM tests and
# a Debian 12 armel root on its disk, into which it installs the appliance
# package with dpkg -i and starts snmpd by its init script. See README.md.
# Needs real root (the root's files keep their owners on the disk image).
BOARD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOARD_SRC=$(cd "$BOARD_DIR/.." && pwd)
BOARD_SNMP_PORT=1161
BOARD_CMD_PORT=7000
BOARD_PEER=udp:127.0.0.1:$BOARD_SNMP_PORT
BOARD_MEMORY=256
. "$BOARD_SRC/testkit/foreign-root.sh"

# board_root: prints the path of the tarball of the board's Debian 12 armel
# root, the armel package test's, from the machine's cache (made once).
board_root() {
  kit_foreign_root armel bookworm snmpd,libmnl0
}

# board_netns COMMAND...: runs COMMAND in a network namespace of its own with
# loopback up, so that the board's forwarded ports are private, and in a pid
# namespace of its own, so that no qemu outlives it (a test killed at its
# time limit included).
board_netns() {
  unshare --net --pid --fork --kill-child -- bash -c 'ip link set lo up && exec "$@"' board "$@"
}

# board_make WORK VM_CACHE DEB ARMEL_BUILD: makes WORK/disk.img
# (the root, the package to install, the board's scripts and the test tools
# below) and WORK/initrd. ARMEL_BUILD is the armel build tree with
# fake_clock.so, board-burn and vm-traffic.
board_make() {
  local work=$1 vm_cache=$2 deb=$3 armel=$4 tarball tree vm kver mb p
  mkdir -p "$work"
  "$BOARD_SRC/ipvs-stats/vm/vm-fetch" arm "$vm_cache" || return 1
  vm=$(cd "$vm_cache/arm" && pwd)
  tarball=$(board_root) || return 1
  tree=$work/tree
  rm -rf --one-file-system "$tree"
  mkdir -p "$tree"
  tar -C "$tree" --zstd -xf "$tarball" || return 1
  # Test tools from the VM tests' Debian packages: busybox (httpd, wget, nc,
  # ip) and ipvsadm with its libraries, unpacked beside the root's own files
  # (its /bin, /lib and /sbin are links into /usr).
  for p in busybox-static ipvsadm libnl-3-200 libnl-genl-3-200 libpopt0; do
    rm -rf "$work/deb.x"
    dpkg -x "$vm/debs/${p}"_*.deb "$work/deb.x" || return 1
    tar -C "$work/deb.x" -c . | tar -C "$tree" -x --keep-directory-symlink || return 1
  done
  rm -rf "$work/deb.x"
  mkdir -p "$tree/opt/board/bin" "$tree/opt/board/lib" "$tree/opt/board/ipvs" "$tree/etc/board" \
    "$tree/usr/share/factory"
  for p in ip httpd wget nc ps; do ln -sf /bin/busybox "$tree/opt/board/bin/$p"; done
  install -m 755 "$BOARD_DIR/guest/board-init" "$tree/usr/sbin/board-init"
  install -m 755 "$BOARD_DIR/guest/board-pids" "$tree/opt/board/bin/board-pids"
  install -m 755 "$BOARD_DIR/guest/cmd-server" "$tree/opt/board/cmd-server"
  install -m 755 "$BOARD_DIR/guest/section-init" "$tree/opt/board/section-init"
  install -m 755 "$BOARD_DIR/guest/functions" "$tree/etc/init.d/functions"
  # The appliance's service command in place of Debian's.
  install -m 755 "$BOARD_DIR/guest/service" "$tree/usr/sbin/service"
  install -m 755 "$armel/board/board-burn" "$tree/opt/board/bin/board-burn"
  install -m 644 "$armel/testkit/fake_clock.so" "$tree/opt/board/lib/fake_clock.so"
  install -m 644 "$deb" "$tree/opt/board/appliance-snmp-tools.deb"
  # The ipvs-stats VM test's scenario, run against the installed program.
  install -m 755 "$BOARD_SRC/ipvs-stats/vm/guest/scenario.sh" "$tree/opt/board/ipvs/run"
  install -m 644 "$BOARD_SRC/ipvs-stats/vm/guest/directors" "$BOARD_SRC/ipvs-stats/vm/guest/shrink" \
    "$tree/opt/board/ipvs/"
  install -m 755 "$armel/ipvs-stats/vm/vm-traffic" "$tree/opt/board/ipvs/vm-traffic"
  ln -sf /usr/sbin/ipvs-stats "$tree/opt/board/ipvs/ipvs-stats"
  board_listing >"$tree/etc/board/listing"
  : >"$tree/etc/board/probes"
  printf 'backup\nbackup/svc6\nstorage/svc2\n' >"$tree/etc/board/stopped"
  printf 'Model: LB-2\nno separator here\nFirmware: 2.4.1\nSerial: 0042\n' >"$tree/usr/share/factory/version"
  # snmpd listens on the user-mode network's address too; Debian's
  # configuration answers community public from any source.
  echo 'agentaddress udp:10.0.2.15:161' >"$tree/etc/snmp/snmpd.conf.d/board.conf"
  mb=$(($(du -sm "$tree" | cut -f1) + 256))
  rm -f "$work/disk.img"
  mke2fs -q -t ext4 -d "$tree" -L board "$work/disk.img" "${mb}M" >/dev/null || return 1
  rm -rf --one-file-system "$tree"

  # The initramfs: the VM tests' busybox and IPVS modules, with the drivers
  # of the disk, its file system and the network card.
  rm -rf "$work/initrd.d"
  cp -a "$vm/base" "$work/initrd.d"
  kver=$(ls "$vm/root/lib/modules")
  local modules="crc32c_generic virtio_mmio virtio_blk virtio_net ext4 ip_vs ip_vs_rr ip_vs_wrr"
  modprobe -d "$vm/root" -S "$kver" --show-depends -a $modules |
    awk '$1 == "insmod" { print $2 }' | sort -u | while read -r ko; do
    mkdir -p "$work/initrd.d/$(dirname "${ko#"$vm/root"/}")"
    cp "$ko" "$work/initrd.d/${ko#"$vm/root"/}"
  done
  depmod -b "$work/initrd.d" "$kver"
  echo "$modules" >"$work/initrd.d/etc/board-modules"
  install -m 755 "$BOARD_DIR/guest/initramfs-init" "$work/initrd.d/init"
  (cd "$work/initrd.d" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) >"$work/initrd"
  rm -rf "$work/initrd.d"
  cp "$vm/vmlinuz" "$work/vmlinuz"
}

# board_listing: the board's 8 sections of 6 services (56 status cells).
board_listing() {
  local s v
  for s in network balancer storage panel logging backup monitor access; do
    for v in 1 2 3 4 5 6; do echo "$s svc$v"; done
  done
}

# board_boot WORK [KERNEL_OPTIONS]: boots the board from WORK's disk (changed
# by the run) and waits until its command server answers (at most
# BOARD_BOOT_LIMIT s, default 400). The console goes to WORK/console; sets
# BOARD_QEMU (qemu's pid).
board_boot() {
  local work=$1 options=${2:-} limit=${BOARD_BOOT_LIMIT:-400} start=$SECONDS
  : >"$work/console"
  # The guest's clocks count its instructions (-icount), not the host's time:
  # a board that runs at a fixed speed however busy the host is, so that
  # probes' bounds and the figures mean the same on every run. At 8 ns an
  # instruction (125 MIPS) a status script takes about 40 ms, as on the
  # appliance, and burning a second of its CPU costs the host far less.
  qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 1 -m "$BOARD_MEMORY" \
    -icount "shift=${BOARD_ICOUNT_SHIFT:-3}" \
    -nographic -no-reboot -serial "file:$work/console" -monitor none \
    -kernel "$work/vmlinuz" -initrd "$work/initrd" \
    -append "console=ttyAMA0 quiet panic=-1 $options" \
    -drive "if=none,id=disk,format=raw,cache=unsafe,file=$work/disk.img" \
    -device virtio-blk-device,drive=disk \
    -netdev "user,id=net,hostfwd=udp:127.0.0.1:$BOARD_SNMP_PORT-:161,hostfwd=tcp:127.0.0.1:$BOARD_CMD_PORT-:$BOARD_CMD_PORT" \
    -device virtio-net-device,netdev=net </dev/null >"$work/qemu.log" 2>&1 &
  BOARD_QEMU=$!
  until grep -q '@@BOARD-READY' "$work/console"; do
    if ! kill -0 "$BOARD_QEMU" 2>/dev/null || [ $((SECONDS - start)) -gt "$limit" ]; then
      echo "board_boot: the board did not come up within $((SECONDS - start)) s" >&2
      tail -n 40 "$work/console" "$work/qemu.log" >&2
      return 1
    fi
    sleep 1
  done
  BOARD_BOOT_SECONDS=$((SECONDS - start))
}

# board_sh SCRIPT: runs SCRIPT (sh) on the board as root; prints what it
# printed and returns its exit status (255 when the board did not answer
# within BOARD_SH_LIMIT s, default 300).
board_sh() {
  local fd out status
  exec {fd}<>"/dev/tcp/127.0.0.1/$BOARD_CMD_PORT" || return 255
  printf '%s\n@@RUN\n' "$1" >&"$fd"
  out=$(timeout "${BOARD_SH_LIMIT:-300}" cat <&"$fd") || true
  exec {fd}>&-
  status=$(sed -n 's/^@@EXIT \([0-9]*\)$/\1/p' <<<"$out" | tail -n 1)
  [ -n "$status" ] || { echo "board_sh: no answer to: $1" >&2; return 255; }
  [ "$out" = "@@EXIT $status" ] || sed '$d' <<<"$out"
  return "$status"
}

# board_snmp TOOL ARGS...: an snmp tool with v2c, community public and no
# retries; ARGS name the peer ($BOARD_PEER) and the OIDs. Its 120 s timeout
# is the host's time, in which the emulated board may be very slow when the
# host is busy (the board's own bounds count in its own time).
board_snmp() {
  local tool=$1
  shift
  "$tool" -v2c -c public -t 120 -r 0 "$@"
}

# board_off: powers the board off and waits for qemu to end (60 s, then kill).
board_off() {
  [ -n "${BOARD_QEMU:-}" ] || return 0
  board_sh 'sync; (sleep 0.2; /bin/busybox poweroff -f) >/dev/null 2>&1 &' >/dev/null 2>&1 || true
  local _
  for _ in $(seq 600); do
    kill -0 "$BOARD_QEMU" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$BOARD_QEMU" 2>/dev/null || true
  wait "$BOARD_QEMU" 2>/dev/null || true
  BOARD_QEMU=
}
