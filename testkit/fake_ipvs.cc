// Preloaded into ipvs-stats to stand in for the kernel's IPVS module, which
// this machine's kernel lacks: getsockopt at level IPPROTO_IP with the two
// IPVS options answers from one fixed service, TCP 10.0.0.1:80, with the real
// servers 192.168.0.1:80 and 192.168.0.2:80. Lengths are checked as the
// kernel checks them. Every other call goes to the C library.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

template <typename T>
void put(unsigned char* b, size_t off, T v) {
  memcpy(b + off, &v, sizeof v);
}
template <typename T>
T get(const unsigned char* b, size_t off) {
  T v;
  memcpy(&v, b + off, sizeof v);
  return v;
}

// conns, inpkts, outpkts at off, off+4, off+8; the byte counters at off+16
// and off+24.
void put_stats(unsigned char* b, size_t off, uint32_t first) {
  put<uint32_t>(b, off, first);
  put<uint32_t>(b, off + 4, first + 1);
  put<uint32_t>(b, off + 8, first + 2);
  put<uint64_t>(b, off + 16, first + 3);
  put<uint64_t>(b, off + 24, first + 4);
}

}  // namespace

extern "C" int getsockopt(int fd, int level, int option, void* buf, socklen_t* len) {
  if (level != IPPROTO_IP || (option != 1155 && option != 1156)) {
    using Real = int (*)(int, int, int, void*, socklen_t*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getsockopt"));
    return real(fd, level, option, buf, len);
  }
  auto* b = static_cast<unsigned char*>(buf);
  if (*len < 24) return errno = EINVAL, -1;
  const bool ours = get<uint16_t>(b, 0) == IPPROTO_TCP &&
                    get<uint32_t>(b, 4) == inet_addr("10.0.0.1") &&
                    get<uint16_t>(b, 8) == htons(80) && get<uint32_t>(b, 12) == 0;
  if (option == 1155) {
    if (*len != 104) return errno = EINVAL, -1;
    if (!ours) return errno = ESRCH, -1;
    put<uint32_t>(b, 44, 2);
    put_stats(b, 48, 100);
    return 0;
  }
  const uint32_t n = get<uint32_t>(b, 16);
  if (*len != 24 + 96 * static_cast<uint64_t>(n)) return errno = EINVAL, -1;
  if (!ours) return errno = ESRCH, -1;
  for (uint32_t i = 0; i < n && i < 2; ++i) {
    unsigned char* e = b + 24 + 96 * i;
    put<uint32_t>(e, 0, inet_addr(i == 0 ? "192.168.0.1" : "192.168.0.2"));
    put<uint16_t>(e, 4, htons(80));
    put<int32_t>(e, 12, static_cast<int32_t>(i + 1));
    put<uint32_t>(e, 24, 2 + 2 * i);
    put<uint32_t>(e, 28, 3 + 2 * i);
    put_stats(e, 40, 10 + 10 * i);
  }
  return 0;
}
