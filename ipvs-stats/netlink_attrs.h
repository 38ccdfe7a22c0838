#pragma once
// A netlink message's attributes by type, for mnl_attr_parse and
// mnl_attr_parse_nested: entry t holds the last attribute of type t (types
// of N and above are passed over).

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstddef>
#include <cstdint>

namespace ipvs {

template <size_t N>
struct Attrs {
  const nlattr* at[N] = {};
  static int put(const nlattr* a, void* data) {
    const uint16_t t = mnl_attr_get_type(a);
    if (t < N) static_cast<Attrs*>(data)->at[t] = a;
    return MNL_CB_OK;
  }
  // Parses a nested attribute, or a generic netlink message's top level.
  bool nested(const nlattr* nest) { return mnl_attr_parse_nested(nest, put, this) >= 0; }
  bool top(const nlmsghdr* nlh) { return mnl_attr_parse(nlh, sizeof(genlmsghdr), put, this) >= 0; }
};

}  // namespace ipvs
