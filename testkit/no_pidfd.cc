// Preloaded: pidfd_open fails with ENOSYS, as on a kernel before 5.3 or
// under valgrind, so that a program's way of waiting for children without
// pidfds is the one that runs. Every other system call passes through.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>

extern "C" long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);  // a system call takes at most six
  va_end(ap);
  if (number == SYS_pidfd_open) {
    errno = ENOSYS;
    return -1;
  }
  using Syscall = long (*)(long, ...);
  static const Syscall real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int pidfd_open(pid_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
