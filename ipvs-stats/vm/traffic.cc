// Traffic for the test VM's virtual services where busybox has no tool:
//   vm-traffic tcp ADDR PORT MARK COUNT   COUNT HTTP requests from a socket
//                                         carrying firewall mark MARK
//   vm-traffic udp-echo ADDR PORT         echoes datagrams, forever
//   vm-traffic udp ADDR PORT COUNT        COUNT datagrams, each answered
// Exits 0 when every exchange got an answer, 1 otherwise.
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

sockaddr_in endpoint(const char* addr, const char* port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(addr);
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  return sa;
}

sockaddr* as_sockaddr(sockaddr_in* sa) { return reinterpret_cast<sockaddr*>(sa); }

// One HTTP/1.0 request; true when the server sent something back.
bool http_get(sockaddr_in sa, unsigned mark) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.fd < 0) return false;
  if (mark != 0 && setsockopt(fd.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  if (connect(fd.fd, as_sockaddr(&sa), sizeof sa) != 0) return false;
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
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa = endpoint(addr, port);
  if (fd.fd < 0 || bind(fd.fd, as_sockaddr(&sa), sizeof sa) != 0) return 1;
  char buf[2048];
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = recvfrom(fd.fd, buf, sizeof buf, 0, as_sockaddr(&peer), &len);
    if (n >= 0) sendto(fd.fd, buf, static_cast<size_t>(n), 0, as_sockaddr(&peer), len);
  }
}

bool udp_exchange(sockaddr_in sa, int i) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.fd < 0) return false;
  timeval limit{2, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd.fd, as_sockaddr(&sa), sizeof sa) != 0) return false;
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
