#pragma once
// A netlink message's attributes by type, each checked against a table of
// what its type must hold before it is kept (mnl_attr_validate). One table
// per nest, shared by the report's reader and the in-memory kernel.

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "ipvs-stats/ipvs_query.h"

namespace ipvs {

// What an attribute of one type holds; len 0: the data type's own length.
struct AttrRule {
  mnl_attr_data_type type = MNL_TYPE_UNSPEC;
  uint16_t len = 0;
};

template <size_t N>
using AttrTable = std::array<AttrRule, N>;

// Entry t holds the last attribute of type t. Types of N and above are
// passed over (newer kernels add attributes); one that breaks its rule fails
// the whole parse.
template <size_t N>
struct Attrs {
  const AttrTable<N>& rules;
  const nlattr* at[N] = {};
  explicit Attrs(const AttrTable<N>& r) : rules(r) {}

  static int put(const nlattr* a, void* data) {
    auto* self = static_cast<Attrs*>(data);
    const uint16_t t = mnl_attr_get_type(a);
    if (t >= N) return MNL_CB_OK;
    const AttrRule& r = self->rules[t];
    const int ok = r.len != 0 ? mnl_attr_validate2(a, r.type, r.len) : mnl_attr_validate(a, r.type);
    if (ok < 0) return MNL_CB_ERROR;
    self->at[t] = a;
    return MNL_CB_OK;
  }
  // Parses a nested attribute, or a generic netlink message's top level.
  bool nested(const nlattr* nest) { return mnl_attr_parse_nested(nest, put, this) >= 0; }
  bool top(const nlmsghdr* nlh) { return mnl_attr_parse(nlh, sizeof(genlmsghdr), put, this) >= 0; }
};

inline constexpr auto kFamilyRules = [] {
  AttrTable<CTRL_ATTR_FAMILY_NAME + 1> t{};
  t[CTRL_ATTR_FAMILY_ID] = {MNL_TYPE_U16};
  t[CTRL_ATTR_FAMILY_NAME] = {MNL_TYPE_NUL_STRING};
  return t;
}();

inline constexpr auto kCmdRules = [] {
  AttrTable<IPVS_CMD_ATTR_DEST + 1> t{};
  t[IPVS_CMD_ATTR_SERVICE] = {MNL_TYPE_NESTED};
  t[IPVS_CMD_ATTR_DEST] = {MNL_TYPE_NESTED};
  return t;
}();

inline constexpr auto kServiceRules = [] {
  AttrTable<IPVS_SVC_ATTR_STATS64 + 1> t{};
  t[IPVS_SVC_ATTR_AF] = {MNL_TYPE_U16};
  t[IPVS_SVC_ATTR_PROTOCOL] = {MNL_TYPE_U16};
  t[IPVS_SVC_ATTR_ADDR] = {MNL_TYPE_BINARY, kAddrLen};
  t[IPVS_SVC_ATTR_PORT] = {MNL_TYPE_U16};
  t[IPVS_SVC_ATTR_FWMARK] = {MNL_TYPE_U32};
  t[IPVS_SVC_ATTR_STATS] = {MNL_TYPE_NESTED};
  t[IPVS_SVC_ATTR_STATS64] = {MNL_TYPE_NESTED};
  return t;
}();

inline constexpr auto kDestRules = [] {
  AttrTable<IPVS_DEST_ATTR_STATS64 + 1> t{};
  t[IPVS_DEST_ATTR_ADDR] = {MNL_TYPE_BINARY, kAddrLen};
  t[IPVS_DEST_ATTR_PORT] = {MNL_TYPE_U16};
  t[IPVS_DEST_ATTR_WEIGHT] = {MNL_TYPE_U32};
  t[IPVS_DEST_ATTR_ACTIVE_CONNS] = {MNL_TYPE_U32};
  t[IPVS_DEST_ATTR_INACT_CONNS] = {MNL_TYPE_U32};
  t[IPVS_DEST_ATTR_STATS] = {MNL_TYPE_NESTED};
  t[IPVS_DEST_ATTR_ADDR_FAMILY] = {MNL_TYPE_U16};
  t[IPVS_DEST_ATTR_STATS64] = {MNL_TYPE_NESTED};
  return t;
}();

// The two forms of the counters: in the old nest the packet counters are 32
// bits wide and the byte counters 64, in the new one all are 64.
inline constexpr auto stats_rules(bool wide) {
  AttrTable<IPVS_STATS_ATTR_OUTBYTES + 1> t{};
  const mnl_attr_data_type packets = wide ? MNL_TYPE_U64 : MNL_TYPE_U32;
  t[IPVS_STATS_ATTR_CONNS] = {packets};
  t[IPVS_STATS_ATTR_INPKTS] = {packets};
  t[IPVS_STATS_ATTR_OUTPKTS] = {packets};
  t[IPVS_STATS_ATTR_INBYTES] = {MNL_TYPE_U64};
  t[IPVS_STATS_ATTR_OUTBYTES] = {MNL_TYPE_U64};
  return t;
}
inline constexpr auto kStats32Rules = stats_rules(false);
inline constexpr auto kStats64Rules = stats_rules(true);

// A counter as its rule reads it; 0 when absent.
template <size_t N>
uint64_t counter(const Attrs<N>& t, uint16_t type) {
  const nlattr* a = t.at[type];
  if (a == nullptr) return 0;
  return t.rules[type].type == MNL_TYPE_U64 ? mnl_attr_get_u64(a) : mnl_attr_get_u32(a);
}

}  // namespace ipvs
