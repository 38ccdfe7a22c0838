#pragma once
// A netlink message's attributes by type, each checked against a table of
// what its type must hold before it is kept (mnl_attr_validate). One table
// per nest, shared by the report's reader and the in-memory kernel.

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipvs-stats/ipvs_query.h"

namespace ipvs {

// What an attribute of one type must hold, as libmnl's validation reads its
// data types: a fixed length, a nest (empty, or at least one header), a
// NUL-terminated string, or anything (a type the reader does not read).
enum class AttrKind : uint8_t { kAny, kExact, kNested, kNulString };
struct AttrRule {
  AttrKind kind = AttrKind::kAny;
  uint16_t len = 0;  // kExact's length
};

inline constexpr AttrRule u16_rule{AttrKind::kExact, 2};
inline constexpr AttrRule u32_rule{AttrKind::kExact, 4};
inline constexpr AttrRule u64_rule{AttrKind::kExact, 8};
inline constexpr AttrRule nested_rule{AttrKind::kNested, 0};
inline constexpr AttrRule string_rule{AttrKind::kNulString, 0};

template <size_t N>
using AttrTable = std::array<AttrRule, N>;

inline constexpr size_t kAttrHeader = sizeof(nlattr);  // 4: already aligned
inline constexpr uint16_t kAttrTypeMask = 0x3fff;      // without the nested and byte-order flags
inline constexpr size_t attr_align(size_t len) { return (len + 3) & ~size_t{3}; }

// An attribute's payload, read in place (its rule has checked its length).
inline const unsigned char* attr_data(const nlattr* a) {
  return reinterpret_cast<const unsigned char*>(a) + kAttrHeader;
}
template <typename T>
T attr_get(const nlattr* a) {
  T v;
  std::memcpy(&v, attr_data(a), sizeof v);
  return v;
}

inline bool attr_valid(const AttrRule& r, const nlattr* a) {
  const size_t len = a->nla_len - kAttrHeader;
  switch (r.kind) {
    case AttrKind::kAny:
      return true;
    case AttrKind::kExact:
      return len == r.len;
    case AttrKind::kNested:
      return len == 0 || len >= kAttrHeader;
    case AttrKind::kNulString:
      return len > 0 && reinterpret_cast<const char*>(a)[kAttrHeader + len - 1] == '\0';
  }
  return false;
}

// Entry t holds the last attribute of type t. One pass over the attributes:
// types of N and above are passed over (newer kernels add attributes), one
// that breaks its rule fails the whole parse, and the walk ends where the
// next attribute would not fit, as libmnl's does.
template <size_t N>
struct Attrs {
  const AttrTable<N>& rules;
  const nlattr* at[N] = {};
  explicit Attrs(const AttrTable<N>& r) : rules(r) {}

  bool walk(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    while (end - p >= static_cast<ptrdiff_t>(kAttrHeader)) {
      const auto* a = reinterpret_cast<const nlattr*>(p);
      const size_t len = a->nla_len;
      // Shorter than its header (the difference wraps) or longer than what is left.
      if (len - kAttrHeader > static_cast<size_t>(end - p) - kAttrHeader) break;
      const uint16_t t = a->nla_type & kAttrTypeMask;
      if (t < N) {
        const AttrRule& r = rules[t];
        // Most attributes have a fixed length: one comparison.
        if (r.kind == AttrKind::kExact ? len != kAttrHeader + r.len : !attr_valid(r, a))
          return false;
        at[t] = a;
      }
      p += attr_align(len);
    }
    return true;
  }
  // Parses a nested attribute, or a generic netlink message's top level.
  bool nested(const nlattr* nest) { return walk(attr_data(nest), nest->nla_len - kAttrHeader); }
  bool top(const nlmsghdr* nlh) {
    const size_t skip = attr_align(sizeof(genlmsghdr));
    const size_t len = mnl_nlmsg_get_payload_len(nlh);
    if (len < skip) return true;
    return walk(static_cast<const char*>(mnl_nlmsg_get_payload(nlh)) + skip, len - skip);
  }
};

inline constexpr auto kFamilyRules = [] {
  AttrTable<CTRL_ATTR_FAMILY_NAME + 1> t{};
  t[CTRL_ATTR_FAMILY_ID] = u16_rule;
  t[CTRL_ATTR_FAMILY_NAME] = string_rule;
  return t;
}();

inline constexpr auto kCmdRules = [] {
  AttrTable<IPVS_CMD_ATTR_DEST + 1> t{};
  t[IPVS_CMD_ATTR_SERVICE] = nested_rule;
  t[IPVS_CMD_ATTR_DEST] = nested_rule;
  return t;
}();

inline constexpr auto kServiceRules = [] {
  AttrTable<IPVS_SVC_ATTR_STATS64 + 1> t{};
  t[IPVS_SVC_ATTR_AF] = u16_rule;
  t[IPVS_SVC_ATTR_PROTOCOL] = u16_rule;
  t[IPVS_SVC_ATTR_ADDR] = {AttrKind::kExact, kAddrLen};
  t[IPVS_SVC_ATTR_PORT] = u16_rule;
  t[IPVS_SVC_ATTR_FWMARK] = u32_rule;
  t[IPVS_SVC_ATTR_STATS] = nested_rule;
  t[IPVS_SVC_ATTR_STATS64] = nested_rule;
  return t;
}();

inline constexpr auto kDestRules = [] {
  AttrTable<IPVS_DEST_ATTR_STATS64 + 1> t{};
  t[IPVS_DEST_ATTR_ADDR] = {AttrKind::kExact, kAddrLen};
  t[IPVS_DEST_ATTR_PORT] = u16_rule;
  t[IPVS_DEST_ATTR_WEIGHT] = u32_rule;
  t[IPVS_DEST_ATTR_ACTIVE_CONNS] = u32_rule;
  t[IPVS_DEST_ATTR_INACT_CONNS] = u32_rule;
  t[IPVS_DEST_ATTR_STATS] = nested_rule;
  t[IPVS_DEST_ATTR_ADDR_FAMILY] = u16_rule;
  t[IPVS_DEST_ATTR_STATS64] = nested_rule;
  return t;
}();

// The two forms of the counters: in the old nest the packet counters are 32
// bits wide and the byte counters 64, in the new one all are 64.
inline constexpr auto stats_rules(bool wide) {
  AttrTable<IPVS_STATS_ATTR_OUTBYTES + 1> t{};
  const AttrRule packets = wide ? u64_rule : u32_rule;
  t[IPVS_STATS_ATTR_CONNS] = packets;
  t[IPVS_STATS_ATTR_INPKTS] = packets;
  t[IPVS_STATS_ATTR_OUTPKTS] = packets;
  t[IPVS_STATS_ATTR_INBYTES] = u64_rule;
  t[IPVS_STATS_ATTR_OUTBYTES] = u64_rule;
  return t;
}
inline constexpr auto kStats32Rules = stats_rules(false);
inline constexpr auto kStats64Rules = stats_rules(true);

// A counter as its rule reads it; 0 when absent.
template <size_t N>
uint64_t counter(const Attrs<N>& t, uint16_t type) {
  const nlattr* a = t.at[type];
  if (a == nullptr) return 0;
  if (t.rules[type].len == 8) return attr_get<uint64_t>(a);
  return attr_get<uint32_t>(a);
}

}  // namespace ipvs
