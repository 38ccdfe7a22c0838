#pragma once
// Requests to the kernel's IPVS module: the channel, the service key, and the
// look-ups of one virtual service and of its real servers.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "ipvs-stats/ipvs_records.h"

namespace ipvs {

// The one call the kernel is reached through. `get` has the contract of
// getsockopt(fd, IPPROTO_IP, option, buf, len): 0 on success, anything else
// on failure. Tests put an in-memory table behind it.
struct Channel {
  int (*get)(void* ctx, int option, void* buf, socklen_t* len);
  void* ctx;
};

// Opens the raw IPv4 socket that serves as the handle for the requests.
// Returns an invalid descriptor on failure, which is not examined: every
// request through it then fails.
UniqueFd open_socket();

// A channel that calls getsockopt on `*fd`. `fd` must outlive the channel.
Channel socket_channel(const int* fd);

// Selects a virtual service: by protocol, address and port when `addr` is not
// 0, else by firewall mark. Address and port are in network byte order.
struct ServiceKey {
  bool udp = false;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint32_t fwmark = 0;
};

// Network byte order, as the kernel compares them.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
};

// "a.b.c.d" or "a.b.c.d:port" as inet_addr and strtol read them: the port
// keeps the low 16 bits of its number (no digits give 0); text that is not an
// address gives 255.255.255.255. No text gives address 0 and port 0.
Endpoint parse_endpoint(std::optional<std::string_view> text);

// The kernel's record of the service, or nothing when the request fails for
// any reason.
std::optional<ServiceEntry> get_service(const Channel& ch, const ServiceKey& key);

// One answer to a destination request: the entries in the kernel's order and
// an index of them by address and port, so that each look-up is a binary
// search however long the list.
struct DestList {
  std::vector<DestEntry> entries;
  struct Slot {
    uint64_t key;  // address and port, as the kernel compares them
    uint32_t pos;  // place in `entries`
  };
  std::vector<Slot> index;  // sorted by key, then by place
};

// Asks once for the service's destination list with room for `count`
// entries. An empty list when the request fails, or would not fit in memory
// or in the kernel's length. Entries with address 0 are slots the kernel
// left empty: they are kept in `entries` but never indexed.
DestList get_dests(const Channel& ch, uint32_t count, const ServiceKey& key);

// A copy of the first entry, in the kernel's order, whose address and port
// equal `server`; nothing when none does.
std::optional<DestEntry> find_dest(const DestList& list, Endpoint server);

}  // namespace ipvs
