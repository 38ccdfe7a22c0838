#pragma once
// An in-memory IPVS table behind the request seam, for tests. It answers as
// the kernel does: exact lengths only, look-up by firewall mark when one is
// sent, at most the requested number of entries, and no count written back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipvs-stats/ipvs_query.h"

namespace fake {

struct Service {
  uint16_t protocol = ipvs::kProtoTcp;
  uint32_t addr = 0;  // network byte order
  uint16_t port = 0;  // network byte order
  uint32_t fwmark = 0;
  ipvs::StatsUser stats{};
  std::vector<ipvs::DestEntry> dests;  // in the kernel's order
  // The count the service record reports, when it differs from the list
  // (the list changed between the two requests).
  std::optional<uint32_t> reported_count;
};

// One request as the kernel received it.
struct Request {
  int option;
  uint16_t protocol;
  uint32_t addr;
  uint16_t port;
  uint32_t fwmark;
  uint32_t num_dests;  // 0 for a service request
  socklen_t len;
  bool operator==(const Request&) const = default;
};

struct Kernel {
  std::vector<Service> services;
  std::vector<Request> requests;
  bool fail_all = false;                       // no module, or no privilege
  std::optional<uint32_t> count_written_back;  // what a broken kernel might write

  ipvs::Channel channel() { return ipvs::Channel{&Kernel::get, this}; }
  static int get(void* ctx, int option, void* buf, socklen_t* len);
};

// Network-order helpers for building tables and expectations.
uint32_t addr(const char* dotted);
uint16_t port(uint16_t host_order);
ipvs::StatsUser stats(uint32_t conns, uint32_t inpkts, uint32_t outpkts, uint64_t inbytes,
                      uint64_t outbytes);
ipvs::DestEntry dest(const char* dotted, uint16_t host_port, int32_t weight, uint32_t active,
                     uint32_t inact, const ipvs::StatsUser& st);

}  // namespace fake
