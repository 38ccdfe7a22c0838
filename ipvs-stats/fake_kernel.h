#pragma once
// An in-memory IPVS module behind the netlink seam, for tests. It reads the
// requests and writes the answers as the kernel does: the family look-up,
// a service by address or by firewall mark (in the family the request
// names), and the dump of a service's real servers, with every attribute
// current kernels send: the 32-bit and, unless told otherwise, the 64-bit
// statistics, the rates in each, the tunnel attributes. Answers wait in a queue of
// datagrams until received; a dump can be split over several of them, and
// an answer can come after a late copy of the one before it.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ipvs-stats/ipvs_query.h"

namespace ipvs::fake {

inline constexpr uint16_t kFamily = 0x1d;  // the IPVS family's number here

struct Service {
  uint16_t protocol = IPPROTO_TCP;
  ipvs::Endpoint vip;  // unspecified address: a firewall-mark service in vip.family
  uint32_t fwmark = 0;
  ipvs::Stats stats;
  std::vector<ipvs::Dest> dests;  // in the kernel's order
};

// How a dump that fails partway ends.
enum class DumpFailure {
  kDoneWithError,  // NLMSG_DONE carrying the error, as current kernels end it
  kError,          // an error message
  kSilence,        // nothing more comes
};

struct Kernel {
  std::vector<Service> services;
  // Each request as the kernel read it, e.g. "service TCP 10.0.0.1:80",
  // "dests UDP [2001:db8::1]:53", "service fwmark 3 inet", "family IPVS".
  std::vector<std::string> requests;
  bool no_ipvs = false;         // the module is absent: no such family
  bool fail_all = false;        // every IPVS request is refused (no privilege)
  bool no_stats64 = false;      // a kernel before Linux 4.1
  bool no_addr_family = false;  // real servers carry no family of their own
  bool narrow_stats64 = false;  // the 64-bit counters sent 32 bits wide, as no kernel does
  bool short_addr = false;      // real servers' addresses sent short, as no kernel does
  // A dump of real servers fails after this many of them (-1: never).
  int dump_fails_after = -1;
  DumpFailure dump_failure = DumpFailure::kDoneWithError;
  bool bad_request = false;  // set when a request was malformed
  // An answer's messages are packed into datagrams of at most this many
  // bytes, at least one message each, as the kernel fills a dump's.
  size_t datagram_bytes = 32768;
  // Each answer comes after a copy of the one before it, which carries the
  // old sequence number (as when an earlier request gave up waiting).
  bool stale_first = false;
  uint32_t portid = 0x4a1d;  // where the answers are addressed
  // Receives that found no datagram: on a socket, each one waits out the
  // receive time limit.
  int empty_receives = 0;

  std::deque<std::string> datagrams;  // sent, not yet received
  std::vector<std::string> last_answer;

  ipvs::Channel channel() { return ipvs::Channel{&Kernel::send, &Kernel::recv, this, portid}; }
  ipvs::Session session() { return ipvs::open_session(channel()); }
  static int send(void* ctx, const void* req, size_t len);
  static ssize_t recv(void* ctx, void* buf, size_t size);
};

// Builders for tables and expectations: "10.0.0.1" or "2001:db8::1".
ipvs::Endpoint ep(const char* address, uint16_t host_port);
ipvs::Stats stats(uint64_t conns, uint64_t inpkts, uint64_t outpkts, uint64_t inbytes,
                  uint64_t outbytes);
ipvs::Dest dest(const char* address, uint16_t host_port, int32_t weight, uint32_t active,
                uint32_t inact, const ipvs::Stats& st);
Service service(const char* address, uint16_t host_port, const ipvs::Stats& st,
                std::vector<ipvs::Dest> dests = {});
Service mark_service(uint32_t fwmark, const ipvs::Stats& st, std::vector<ipvs::Dest> dests = {});

}  // namespace ipvs::fake
