#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ipvs-stats/fake_kernel.h"

namespace ipvs {
namespace {

using fake::addr;
using fake::port;

TEST(ParseEndpoint, AddressAndLow16BitsOfThePort) {
  struct Case {
    std::optional<std::string_view> text;
    uint32_t addr;
    uint16_t host_port;
  } cases[] = {
      {std::nullopt, 0, 0},
      {"10.0.0.1:80", addr("10.0.0.1"), 80},
      {"10.0.0.1", addr("10.0.0.1"), 0},
      {"10.0.0.1:", addr("10.0.0.1"), 0},
      {"10.0.0.1:x80", addr("10.0.0.1"), 0},
      {"10.0.0.1:80x", addr("10.0.0.1"), 80},
      {"10.0.0.1:+80", addr("10.0.0.1"), 80},
      {"10.0.0.1:65616", addr("10.0.0.1"), 80},
      {"10.0.0.1:-1", addr("10.0.0.1"), 65535},
      // strtol saturates at the 32-bit limits on the appliance; so do we, everywhere.
      {"10.0.0.1:99999999999", addr("10.0.0.1"), 65535},
      {"10.0.0.1:-99999999999", addr("10.0.0.1"), 0},
      {"10.0.0.1:80:90", addr("10.0.0.1"), 80},
      {"0.0.0.0:80", 0, 80},
      {"host.example:80", 0xffffffffu, 80},
      {"#", 0xffffffffu, 0},
      {"", 0xffffffffu, 0},
      {":80", 0xffffffffu, 80},
  };
  for (const auto& c : cases) {
    Endpoint ep = parse_endpoint(c.text);
    const char* name = c.text ? c.text->data() : "(none)";
    EXPECT_EQ(ep.addr, c.addr) << name;
    EXPECT_EQ(ep.port, htons(c.host_port)) << name;
  }
  // Port 80 is stored as the bytes 0 and 80, in that order.
  Endpoint ep = parse_endpoint("10.0.0.1:80");
  unsigned char bytes[2];
  std::memcpy(bytes, &ep.port, 2);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 80);
}

struct QueryTest : ::testing::Test {
  fake::Kernel k;
  Channel ch = k.channel();
  const StatsUser svc_stats = fake::stats(7, 8, 9, 1ull << 40, 5);

  void SetUp() override {
    fake::Service tcp;
    tcp.addr = addr("10.0.0.1");
    tcp.port = port(80);
    tcp.stats = svc_stats;
    tcp.dests = {
        fake::dest("10.0.1.1", 8080, 3, 1, 2, fake::stats(1, 2, 3, 4, 5)),
        fake::dest("10.0.1.1", 80, 5, 6, 7, fake::stats(11, 12, 13, 14, 15)),
        fake::dest("10.0.1.2", 0, 1, 0, 0, fake::stats(0, 0, 0, 0, 0)),
    };
    fake::Service udp = tcp;
    udp.protocol = kProtoUdp;
    udp.dests.resize(1);
    fake::Service mark;
    mark.fwmark = 3;
    mark.dests = {fake::dest("10.0.3.1", 0, 2, 0, 0, {})};
    k.services = {tcp, udp, mark};
  }
};

TEST_F(QueryTest, ServiceRequestsSendTheKeyAndTheRecordLength) {
  struct Case {
    const char* name;
    ServiceKey key;
    fake::Request want;
    bool found;
  } cases[] = {
      {"tcp by address",
       {false, addr("10.0.0.1"), port(80), 9},
       {kGetService, 6, addr("10.0.0.1"), port(80), 0, 0, 104},
       true},
      {"udp by address",
       {true, addr("10.0.0.1"), port(80), 9},
       {kGetService, 17, addr("10.0.0.1"), port(80), 0, 0, 104},
       true},
      {"mark when the address is 0; port not sent",
       {false, 0, port(80), 3},
       {kGetService, 6, 0, 0, 3, 0, 104},
       true},
      {"unknown port",
       {false, addr("10.0.0.1"), port(81), 1},
       {kGetService, 6, addr("10.0.0.1"), port(81), 0, 0, 104},
       false},
      {"unknown mark", {false, 0, 0, 4}, {kGetService, 6, 0, 0, 4, 0, 104}, false},
  };
  for (const auto& c : cases) {
    k.requests.clear();
    auto entry = get_service(ch, c.key);
    ASSERT_EQ(k.requests.size(), 1u) << c.name;
    EXPECT_EQ(k.requests[0], c.want) << c.name;
    EXPECT_EQ(entry.has_value(), c.found) << c.name;
  }
  auto entry = get_service(ch, {false, addr("10.0.0.1"), port(80), 0});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->num_dests, 3u);
  EXPECT_EQ(entry->stats.inbytes, 1ull << 40);
  EXPECT_EQ(entry->stats.conns, 7u);
}

TEST_F(QueryTest, FailedRequestGivesNothing) {
  k.fail_all = true;
  EXPECT_FALSE(get_service(ch, {false, addr("10.0.0.1"), port(80), 0}));
  EXPECT_FALSE(find_dest(get_dests(ch, 3, {false, addr("10.0.0.1"), port(80), 0}),
                         {addr("10.0.1.1"), port(80)}));
}

TEST_F(QueryTest, FindDestMatchesAddressAndPortExactly) {
  const ServiceKey tcp{false, addr("10.0.0.1"), port(80), 0};
  struct Case {
    const char* name;
    uint32_t count;
    Endpoint server;
    int want_weight;  // 0: nothing found
  } cases[] = {
      {"same address, other port listed first", 3, {addr("10.0.1.1"), port(80)}, 5},
      {"the other port", 3, {addr("10.0.1.1"), port(8080)}, 3},
      {"no port matches only port 0", 3, {addr("10.0.1.2"), 0}, 1},
      {"no port does not match port 80", 3, {addr("10.0.1.1"), 0}, 0},
      {"unknown address", 3, {addr("10.0.1.9"), port(80)}, 0},
      {"count 0 finds nothing", 0, {addr("10.0.1.1"), port(8080)}, 0},
      {"only the requested room is searched", 1, {addr("10.0.1.1"), port(80)}, 0},
      {"all-ones address", 3, {0xffffffffu, port(80)}, 0},
  };
  for (const auto& c : cases) {
    k.requests.clear();
    auto d = find_dest(get_dests(ch, c.count, tcp), c.server);
    ASSERT_EQ(k.requests.size(), 1u) << c.name;
    EXPECT_EQ(k.requests[0], (fake::Request{kGetDests, 6, addr("10.0.0.1"), port(80), 0, c.count,
                                            static_cast<socklen_t>(24 + 96 * c.count)}))
        << c.name;
    EXPECT_EQ(d ? d->weight : 0, c.want_weight) << c.name;
  }
  auto d = find_dest(get_dests(ch, 3, tcp), {addr("10.0.1.1"), port(80)});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->activeconns, 6u);
  EXPECT_EQ(d->inactconns, 7u);
  EXPECT_EQ(d->stats.outbytes, 15u);
}

TEST_F(QueryTest, FindDestByMarkSendsTheMarkOnly) {
  auto d = find_dest(get_dests(ch, 1, {true, 0, port(80), 3}), {addr("10.0.3.1"), 0});
  ASSERT_TRUE(d);
  ASSERT_EQ(k.requests.size(), 1u);
  EXPECT_EQ(k.requests[0], (fake::Request{kGetDests, 17, 0, 0, 3, 1, 120}));
}

// The kernel leaves slots it had no server for zeroed and does not say how
// many it filled: such a slot must not pass for a server without an address.
TEST_F(QueryTest, ZeroedSlotsNeverMatch) {
  const ServiceKey udp{true, addr("10.0.0.1"), port(80), 0};
  const DestList list = get_dests(ch, 3, udp);
  EXPECT_EQ(list.entries.size(), 3u);
  EXPECT_FALSE(find_dest(list, {0, 0}));
  EXPECT_TRUE(find_dest(list, {addr("10.0.1.1"), port(8080)}));
}

TEST_F(QueryTest, CountWrittenBackBeyondTheRoomIsNotFollowed) {
  k.count_written_back = 1000;
  EXPECT_EQ(get_dests(ch, 1, {false, addr("10.0.0.1"), port(80), 0}).entries.size(), 1u);
  k.count_written_back = 1;
  EXPECT_FALSE(
      find_dest(get_dests(ch, 3, {false, addr("10.0.0.1"), port(80), 0}), {addr("10.0.1.2"), 0}));
}

TEST_F(QueryTest, AbsurdCountIsRejectedWithoutARequest) {
  for (uint32_t count : {UINT32_MAX, 0x80000000u, 22369621u + 1u}) {
    k.requests.clear();
    EXPECT_TRUE(get_dests(ch, count, {false, addr("10.0.0.1"), port(80), 0}).entries.empty())
        << count;
    EXPECT_TRUE(k.requests.empty()) << count;
  }
}

// One answer serves any number of look-ups, in any order: every server of a
// long list is found at its own entry, and of two equal entries the one the
// kernel lists first.
TEST_F(QueryTest, LongListIsLookedUpByAddressAndPort) {
  fake::Service big;
  big.addr = addr("10.0.0.9");
  big.port = port(80);
  for (uint32_t i = 0; i < 1000; ++i) {
    ipvs::DestEntry d{};
    d.addr = htonl(0x0a020000u + i % 500);               // every address twice,
    d.port = port(static_cast<uint16_t>(80 + i / 500));  // on ports 80 and 81
    d.weight = static_cast<int32_t>(i);
    big.dests.push_back(d);
  }
  big.dests.push_back(big.dests[7]);
  big.dests.back().weight = -1;
  k.services.push_back(big);

  const DestList list = get_dests(ch, 1001, {false, addr("10.0.0.9"), port(80), 0});
  ASSERT_EQ(k.requests.size(), 1u);
  for (uint32_t i = 999; i < 1000; --i) {
    auto d =
        find_dest(list, {htonl(0x0a020000u + i % 500), port(static_cast<uint16_t>(80 + i / 500))});
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->weight, static_cast<int32_t>(i)) << i;
  }
  EXPECT_FALSE(find_dest(list, {htonl(0x0a020000u + 500), port(80)}));
  EXPECT_FALSE(find_dest(list, {htonl(0x0a020000u), port(82)}));
  EXPECT_FALSE(find_dest(list, {htonl(0x0a020000u), 0}));
}

}  // namespace
}  // namespace ipvs
