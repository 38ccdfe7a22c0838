// Preloaded into ipvs-stats to stand in for the kernel's IPVS module, which
// this machine's kernel lacks: requests sent on a generic netlink socket are
// answered by ipvs-stats's in-memory kernel (ipvs-stats/fake_kernel.h), and
// the next receive on that socket returns the answer. The table: TCP
// 10.0.0.1:80 with the real servers 192.168.0.1:80 and 192.168.0.2:80, and
// TCP [2001:db8::1]:80 with [2001:db8::10]:80 and 192.168.0.3:80. Every
// other call goes to the C library. Each answer comes in one datagram.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ipvs-stats/fake_kernel.h"

namespace {

ipvs::fake::Kernel& kernel() {
  static ipvs::fake::Kernel k = [] {
    ipvs::fake::Kernel t;
    using ipvs::fake::dest;
    using ipvs::fake::stats;
    t.services = {
        ipvs::fake::service("10.0.0.1", 80, stats(100, 101, 102, 103, 104),
                            {dest("192.168.0.1", 80, 1, 2, 3, stats(10, 11, 12, 13, 14)),
                             dest("192.168.0.2", 80, 2, 4, 5, stats(20, 21, 22, 23, 24))}),
        ipvs::fake::service("2001:db8::1", 80, stats(5ull << 32, 201, 202, 203, 204),
                            {dest("2001:db8::10", 80, 3, 1, 0, stats(30, 31, 32, 33, 34)),
                             dest("192.168.0.3", 80, 4, 0, 1, stats(40, 41, 42, 43, 44))}),
    };
    return t;
  }();
  return k;
}

int netlink_fd = -1;  // the socket the last request came on

bool is_netlink(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.ss_family == AF_NETLINK;
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                          socklen_t tolen) {
  if (!is_netlink(fd)) {
    using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendto"));
    return real(fd, buf, len, flags, to, tolen);
  }
  // Addressed to the socket's own port, as the kernel does.
  sockaddr_nl self{};
  socklen_t self_len = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) == 0)
    kernel().portid = self.nl_pid;
  netlink_fd = fd;
  ipvs::fake::Kernel::send(&kernel(), buf, len);
  return static_cast<ssize_t>(len);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  if (fd != netlink_fd || !is_netlink(fd)) {
    using Real = ssize_t (*)(int, msghdr*, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmsg"));
    return real(fd, msg, flags);
  }
  if (msg->msg_iovlen < 1) return errno = EINVAL, -1;
  // No answer left: as the real socket after its time limit, but at once.
  const ssize_t n =
      ipvs::fake::Kernel::recv(&kernel(), msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len);
  if (n < 0) {
    if (errno == ENOSPC) msg->msg_flags = MSG_TRUNC;
    return -1;
  }
  msg->msg_flags = 0;
  if (msg->msg_name != nullptr && msg->msg_namelen >= sizeof(sockaddr_nl)) {
    sockaddr_nl from{};
    from.nl_family = AF_NETLINK;
    std::memcpy(msg->msg_name, &from, sizeof from);
    msg->msg_namelen = sizeof from;
  }
  return n;
}
