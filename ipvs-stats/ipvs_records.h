#pragma once
// The kernel's IPVS records as the getsockopt interface exchanges them.
//
// The lengths passed to the kernel must equal its own sizes for these records.
// They are laid out as on 32-bit ARM EABI, where 64-bit fields sit on 8-byte
// boundaries; the explicit alignas and reserved fields give x86-64 (and any
// other target) the same bytes. Only the named fields are read or written;
// the reserved ones are sent as zero and ignored on return.

#include <cstddef>
#include <cstdint>

namespace ipvs {

inline constexpr int kGetService = 1155;  // option: one virtual service
inline constexpr int kGetDests = 1156;    // option: a service's real servers

inline constexpr uint16_t kProtoTcp = 6;
inline constexpr uint16_t kProtoUdp = 17;

struct alignas(8) StatsUser {
  uint32_t conns;
  uint32_t inpkts;
  uint32_t outpkts;
  uint32_t reserved_pad;
  alignas(8) uint64_t inbytes;
  alignas(8) uint64_t outbytes;
  uint32_t reserved_rates[5];
  uint32_t reserved_tail;
};

struct alignas(8) ServiceEntry {
  uint16_t protocol;
  uint16_t reserved_after_protocol;
  uint32_t addr;  // network byte order
  uint16_t port;  // network byte order
  uint16_t reserved_after_port;
  uint32_t fwmark;
  unsigned char reserved_middle[28];
  uint32_t num_dests;
  StatsUser stats;
};

// Head of the destination request; `DestEntry` records follow it directly.
struct alignas(8) GetDestsHead {
  uint16_t protocol;
  uint16_t reserved_after_protocol;
  uint32_t addr;  // network byte order
  uint16_t port;  // network byte order
  uint16_t reserved_after_port;
  uint32_t fwmark;
  uint32_t num_dests;
  uint32_t reserved_pad;
};

struct alignas(8) DestEntry {
  uint32_t addr;  // network byte order
  uint16_t port;  // network byte order
  uint16_t reserved_after_port;
  uint32_t reserved_flags;
  int32_t weight;
  uint32_t reserved_thresholds[2];
  uint32_t activeconns;
  uint32_t inactconns;
  uint32_t reserved_persist;
  uint32_t reserved_pad;
  StatsUser stats;
};

static_assert(sizeof(StatsUser) == 56);
static_assert(offsetof(StatsUser, conns) == 0);
static_assert(offsetof(StatsUser, inpkts) == 4);
static_assert(offsetof(StatsUser, outpkts) == 8);
static_assert(offsetof(StatsUser, inbytes) == 16);
static_assert(offsetof(StatsUser, outbytes) == 24);

static_assert(sizeof(ServiceEntry) == 104);
static_assert(offsetof(ServiceEntry, protocol) == 0);
static_assert(offsetof(ServiceEntry, addr) == 4);
static_assert(offsetof(ServiceEntry, port) == 8);
static_assert(offsetof(ServiceEntry, fwmark) == 12);
static_assert(offsetof(ServiceEntry, num_dests) == 44);
static_assert(offsetof(ServiceEntry, stats) + offsetof(StatsUser, conns) == 48);
static_assert(offsetof(ServiceEntry, stats) + offsetof(StatsUser, inpkts) == 52);
static_assert(offsetof(ServiceEntry, stats) + offsetof(StatsUser, outpkts) == 56);
static_assert(offsetof(ServiceEntry, stats) + offsetof(StatsUser, inbytes) == 64);
static_assert(offsetof(ServiceEntry, stats) + offsetof(StatsUser, outbytes) == 72);

static_assert(sizeof(GetDestsHead) == 24);
static_assert(offsetof(GetDestsHead, protocol) == 0);
static_assert(offsetof(GetDestsHead, addr) == 4);
static_assert(offsetof(GetDestsHead, port) == 8);
static_assert(offsetof(GetDestsHead, fwmark) == 12);
static_assert(offsetof(GetDestsHead, num_dests) == 16);

static_assert(sizeof(DestEntry) == 96);
static_assert(offsetof(DestEntry, addr) == 0);
static_assert(offsetof(DestEntry, port) == 4);
static_assert(offsetof(DestEntry, weight) == 12);
static_assert(offsetof(DestEntry, activeconns) == 24);
static_assert(offsetof(DestEntry, inactconns) == 28);
static_assert(offsetof(DestEntry, stats) + offsetof(StatsUser, conns) == 40);
static_assert(offsetof(DestEntry, stats) + offsetof(StatsUser, inpkts) == 44);
static_assert(offsetof(DestEntry, stats) + offsetof(StatsUser, outpkts) == 48);
static_assert(offsetof(DestEntry, stats) + offsetof(StatsUser, inbytes) == 56);
static_assert(offsetof(DestEntry, stats) + offsetof(StatsUser, outbytes) == 64);

}  // namespace ipvs
