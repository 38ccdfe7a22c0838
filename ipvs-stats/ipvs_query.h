#pragma once
// Requests to the kernel's IPVS module over generic netlink: the channel,
// the address text of the director file, and the look-ups of one virtual
// service and of its real servers.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The C library's network header first: the kernel's then defers to it.
#include <netinet/in.h>
// clang-format off
#include <linux/ip_vs.h>
#include <linux/netfilter.h>
// clang-format on

struct mnl_socket;

namespace ipvs {

inline constexpr uint16_t kAddrLen = sizeof(nf_inet_addr);  // IPv4 in the first 4 bytes

// The datagram seam the kernel is reached through: `send` puts one request
// on the wire (0, or -1), `recv` returns the next datagram of an answer
// (its length, or -1 when none came in time). `portid` is the port the
// kernel answers to (0: not checked). Tests put an in-memory kernel behind it.
struct Channel {
  int (*send)(void* ctx, const void* req, size_t len);
  ssize_t (*recv)(void* ctx, void* buf, size_t size);
  void* ctx;
  uint32_t portid;
};

// A generic netlink socket with a bounded wait for each answer. Holds no
// socket when it could not be opened; every exchange then fails.
struct Socket {
  mnl_socket* nl = nullptr;
  uint32_t portid = 0;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
};

// Opens `s` and sets its receive time limit; failure is not reported here.
void open_socket(Socket& s);

// A channel over `*s`, which must outlive it.
Channel socket_channel(Socket* s);

// The IPVS family behind a channel. `family` is 0 when the kernel has no
// IPVS family or did not answer: every request then gives nothing.
struct Session {
  Channel ch;
  uint16_t family = 0;
  uint32_t seq = 0;  // of the last request
  // Every answer's datagrams land here: one buffer for the run, so that no
  // request pays for fresh memory.
  std::unique_ptr<char[]> buf;
};

// Asks the kernel for the IPVS family's number: one request.
Session open_session(const Channel& ch);

// An address as the kernel keys it: AF_INET with the address in the first 4
// bytes and the rest 0, or AF_INET6; the port in network byte order.
struct Endpoint {
  uint16_t family = 0;  // 0: the text names nothing
  std::array<unsigned char, kAddrLen> addr{};
  uint16_t port = 0;
  // 0.0.0.0 or ::, and the absent address.
  bool unspecified() const {
    for (unsigned char b : addr) {
      if (b != 0) return false;
    }
    return family != 0;
  }
  auto operator<=>(const Endpoint&) const = default;
};

// "a.b.c.d" or "a.b.c.d:port" as inet_addr and strtol read them: the port
// keeps the low 16 bits of its number (no digits give 0); text that is not an
// address gives 255.255.255.255. "[v6]" or "[v6]:port" is an IPv6 address;
// a bracketed text that is not one (or with anything but ":port" behind it)
// has family 0. No text gives AF_INET 0.0.0.0, port 0.
Endpoint parse_endpoint(std::optional<std::string_view> text);

// Selects a virtual service: by protocol, address and port, or by firewall
// mark in the address's family when the address is unspecified.
struct ServiceKey {
  bool udp = false;
  Endpoint vip;
  uint32_t fwmark = 0;
};

// Counters, from the 64-bit statistics where the kernel has them.
struct Stats {
  uint64_t conns = 0;
  uint64_t inpkts = 0;
  uint64_t outpkts = 0;
  uint64_t inbytes = 0;
  uint64_t outbytes = 0;
  bool operator==(const Stats&) const = default;
};

struct Service {
  Stats stats;
};

struct Dest {
  Endpoint ep;  // its own family, which may differ from the service's
  int32_t weight = 0;
  uint32_t activeconns = 0;
  uint32_t inactconns = 0;
  Stats stats;
};

// The kernel's record of the service: one request; nothing when it fails for
// any reason or the key has family 0 (then nothing is sent).
std::optional<Service> get_service(Session& s, const ServiceKey& key);

// One dump of a service's real servers, in the kernel's order, with a hash
// index by family, address and port, so that each look-up takes the same
// few steps however long the list.
struct DestList {
  std::vector<Dest> entries;
  std::vector<uint32_t> slots;  // a power of two of them; 0 empty, else place + 1
};

// One dump request into `list`, whose memory is kept for the next; an empty
// list when it fails, also when it fails partway.
void get_dests(Session& s, const ServiceKey& key, DestList& list);
DestList get_dests(Session& s, const ServiceKey& key);

// The first entry, in the kernel's order, whose family, address and port
// equal `server`'s; null when none does. Valid while `list` is unchanged.
const Dest* find_dest_entry(const DestList& list, const Endpoint& server);
// The same, copied.
std::optional<Dest> find_dest(const DestList& list, const Endpoint& server);

}  // namespace ipvs
