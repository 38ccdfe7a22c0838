// Traffic for the test VM's virtual services where busybox has no tool:
//   vm-traffic tcp ADDR PORT MARK COUNT   COUNT HTTP requests from a socket
//                                         carrying firewall mark MARK
//   vm-traffic udp-echo ADDR PORT         echoes datagrams, forever
//   vm-traffic udp ADDR PORT COUNT        COUNT datagrams, each answered
// ADDR is IPv4 dotted decimal or IPv6. Exits 0 when every exchange got an
// answer, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace {

struct Endpoint {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family() const { return sa.ss_family; }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&sa); }
};

Endpoint endpoint(const char* addr, const char* port) {
  Endpoint e;
  const auto p = htons(static_cast<uint16_t>(std::atoi(port)));
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.sa);
  if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = p;
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.sa);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = inet_addr(addr);
  v4->sin_port = p;
  e.len = sizeof(sockaddr_in);
  return e;
}

// One HTTP/1.0 request; true when the server sent something back.
bool http_get(Endpoint sa, unsigned mark) {
  common::UniqueFd fd(socket(sa.family(), SOCK_STREAM, 0));
  if (fd.fd < 0) return false;
  if (mark != 0 && setsockopt(fd.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  if (connect(fd.fd, sa.addr(), sa.len) != 0) return false;
  const std::string request = "GET / HTTP/1.0\r\nHost: vm\r\n\r\n";
  if (write(fd.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return false;
  char buf[4096];
  size_t total = 0;
  for (ssize_t n; (n = read(fd.fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  return total > 0;
}

// Bound to the virtual address, so that answers come from the address that
// the client sent to.
int udp_echo(const char* addr, const char* port) {
  Endpoint sa = endpoint(addr, port);
  common::UniqueFd fd(socket(sa.family(), SOCK_DGRAM, 0));
  if (fd.fd < 0 || bind(fd.fd, sa.addr(), sa.len) != 0) return 1;
  char buf[2048];
  for (;;) {
    Endpoint peer;
    peer.len = sizeof peer.sa;
    ssize_t n = recvfrom(fd.fd, buf, sizeof buf, 0, peer.addr(), &peer.len);
    if (n >= 0) sendto(fd.fd, buf, static_cast<size_t>(n), 0, peer.addr(), peer.len);
  }
}

bool udp_exchange(Endpoint sa, int i) {
  common::UniqueFd fd(socket(sa.family(), SOCK_DGRAM, 0));
  if (fd.fd < 0) return false;
  timeval limit{2, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd.fd, sa.addr(), sa.len) != 0) return false;
  std::string datagram = "datagram " + std::to_string(i);
  if (send(fd.fd, datagram.data(), datagram.size(), 0) < 0) return false;
  char buf[2048];
  return recv(fd.fd, buf, sizeof buf, 0) == static_cast<ssize_t>(datagram.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int failures = 0;
  if (mode == "tcp" && argc == 6) {
    for (int i = 0; i < std::atoi(argv[5]); ++i)
      failures +=
          http_get(endpoint(argv[2], argv[3]), static_cast<unsigned>(std::atoi(argv[4]))) ? 0 : 1;
  } else if (mode == "udp-echo" && argc == 4) {
    return udp_echo(argv[2], argv[3]);
  } else if (mode == "udp" && argc == 5) {
    for (int i = 0; i < std::atoi(argv[4]); ++i)
      failures += udp_exchange(endpoint(argv[2], argv[3]), i) ? 0 : 1;
  } else {
    std::fputs(
        "usage: vm-traffic tcp ADDR PORT MARK COUNT | udp-echo ADDR PORT | udp ADDR PORT COUNT\n",
        stderr);
    return 2;
  }
  if (failures != 0) std::fprintf(stderr, "vm-traffic: %d exchanges failed\n", failures);
  return failures == 0 ? 0 : 1;
}
