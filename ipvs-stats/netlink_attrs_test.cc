#include "ipvs-stats/netlink_attrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ipvs {
namespace {

using namespace std::string_literals;

// Attributes laid out as the kernel lays them out: header, payload, padding.
struct Nest {
  std::string bytes;
  Nest& add(uint16_t type, std::string payload) {
    nlattr h{static_cast<uint16_t>(sizeof h + payload.size()), type};
    bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += payload;
    bytes.append((4 - payload.size() % 4) % 4, '\0');
    return *this;
  }
};

std::string bytes(size_t n) { return std::string(n, '\x01'); }

constexpr auto kRules = [] {
  AttrTable<5> t{};
  t[1] = u16_rule;
  t[2] = u64_rule;
  t[3] = nested_rule;
  t[4] = string_rule;
  return t;
}();

// The table sits right before a guard, as at[] sits in any frame: a type of
// N or above written into the table would land on the guard.
struct Guarded {
  Attrs<5> a{kRules};
  const nlattr* guard = nullptr;
};

TEST(Attrs, OnePassChecksEachTypeItKnowsAndPassesOverTheRest) {
  struct Case {
    const char* name;
    Nest nest;
    bool ok;
    std::vector<uint16_t> present;
  } cases[] = {
      {"each rule met",
       Nest{}.add(1, bytes(2)).add(2, bytes(8)).add(3, "").add(4, "ab\0"s),
       true,
       {1, 2, 3, 4}},
      {"types at and above the table's size, as newer kernels send",
       Nest{}.add(5, bytes(4)).add(6, "").add(0x3fff, bytes(9)).add(1, bytes(2)),
       true,
       {1}},
      {"the nested and byte-order flags are not part of the type",
       Nest{}.add(0x8000 | 3, bytes(4)).add(0x4000 | 1, bytes(2)),
       true,
       {1, 3}},
      {"a type the table leaves open holds anything", Nest{}.add(0, bytes(3)), true, {0}},
      {"a fixed length too short", Nest{}.add(1, bytes(1)), false, {}},
      {"a fixed length too long", Nest{}.add(2, bytes(12)), false, {}},
      {"a nest shorter than a header", Nest{}.add(3, bytes(2)), false, {}},
      {"a string without its NUL", Nest{}.add(4, "ab"), false, {}},
      {"an empty string", Nest{}.add(4, ""), false, {}},
      {"a broken attribute after a good one fails the whole",
       Nest{}.add(1, bytes(2)).add(2, bytes(4)),
       false,
       {}},
  };
  for (auto& c : cases) {
    Guarded g;
    EXPECT_EQ(g.a.walk(c.nest.bytes.data(), c.nest.bytes.size()), c.ok) << c.name;
    EXPECT_EQ(g.guard, nullptr) << c.name;
    if (!c.ok) continue;
    for (uint16_t t = 0; t < 5; ++t) {
      const bool want = std::find(c.present.begin(), c.present.end(), t) != c.present.end();
      EXPECT_EQ(g.a.at[t] != nullptr, want) << c.name << " type " << t;
    }
  }
}

TEST(Attrs, TheLastOfATypeCountsAndATruncatedTailEndsTheWalk) {
  Nest n;
  n.add(1, "\x01\x00"s).add(1, "\x02\x00"s);
  std::string data = n.bytes;
  // A header that claims more than is left: the walk stops before it.
  nlattr h{64, 2};
  data.append(reinterpret_cast<const char*>(&h), sizeof h);
  Attrs<5> a(kRules);
  ASSERT_TRUE(a.walk(data.data(), data.size()));
  ASSERT_NE(a.at[1], nullptr);
  EXPECT_EQ(attr_get<uint16_t>(a.at[1]), 2);
  EXPECT_EQ(a.at[2], nullptr);
  // Two bytes left over are not an attribute.
  Attrs<5> b(kRules);
  EXPECT_TRUE(b.walk(n.bytes.data(), 2));
  EXPECT_EQ(b.at[1], nullptr);
}

}  // namespace
}  // namespace ipvs
