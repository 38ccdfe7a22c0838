#pragma once
// An in-memory IPVS module behind the netlink seam, for tests. It reads the
// requests and writes the answers as the kernel does: the family look-up,
// a service by address or by firewall mark (in the family the request
// names), and the dump of a service's real servers, with the 32-bit and,
// unless told otherwise, the 64-bit statistics.

#include <cstdint>
#include <string>
#include <vector>

#include "ipvs-stats/ipvs_query.h"

namespace fake {

inline constexpr uint16_t kFamily = 0x1d;  // the IPVS family's number here

struct Service {
  uint16_t protocol = ipvs::kProtoTcp;
  ipvs::Endpoint vip;  // unspecified address: a firewall-mark service in vip.family
  uint32_t fwmark = 0;
  ipvs::Stats stats;
  std::vector<ipvs::Dest> dests;  // in the kernel's order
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
  bool bad_request = false;     // set when a request was malformed

  ipvs::Channel channel() { return ipvs::Channel{&Kernel::exchange, this}; }
  ipvs::Session session() { return ipvs::open_session(channel()); }
  static int exchange(void* ctx, const void* req, size_t len, bool dump, std::string* reply);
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

}  // namespace fake
