# Sourced: vm_arch ARCH sets what differs between the two test machines.
vm_arch() {
  case "$1" in
    x86)
      kernel_meta=linux-image-cloud-amd64 kernel_arch=amd64 user_arch=amd64
      triplet=x86_64-linux-gnu
      host_lib_dirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu"
      qemu=(qemu-system-x86_64 -accel tcg -m 512)
      console=ttyS0
      vm_modules="ip_vs ip_vs_rr ip_vs_wrr"
      ;;
    arm)
      # The armhf kernel runs the appliance's armel user space.
      kernel_meta=linux-image-armmp:armhf kernel_arch=armhf user_arch=armel
      triplet=arm-linux-gnueabi
      host_lib_dirs="/usr/arm-linux-gnueabi/lib"
      qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 512)
      console=ttyAMA0
      # libcrc32c wants a crc32c that this CPU can run: the generic one first.
      vm_modules="crc32c_generic ip_vs ip_vs_rr ip_vs_wrr"
      ;;
    *) echo "unknown VM architecture: $1 (x86 or arm)" >&2; return 1 ;;
  esac
}
