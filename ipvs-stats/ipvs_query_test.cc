#include "ipvs-stats/ipvs_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipvs-stats/fake_kernel.h"

namespace ipvs {
namespace {

using fake::ep;

TEST(ParseEndpoint, AddressAndLow16BitsOfThePort) {
  struct Case {
    std::optional<std::string_view> text;
    const char* addr;  // nullptr: names nothing (family 0)
    uint16_t host_port;
  } cases[] = {
      {std::nullopt, "0.0.0.0", 0},
      {"10.0.0.1:80", "10.0.0.1", 80},
      {"10.0.0.1", "10.0.0.1", 0},
      {"10.0.0.1:", "10.0.0.1", 0},
      {"10.0.0.1:x80", "10.0.0.1", 0},
      {"10.0.0.1:80x", "10.0.0.1", 80},
      {"10.0.0.1:+80", "10.0.0.1", 80},
      {"10.0.0.1:65616", "10.0.0.1", 80},
      {"10.0.0.1:-1", "10.0.0.1", 65535},
      // strtol saturates at the 32-bit limits on the appliance; so do we, everywhere.
      {"10.0.0.1:99999999999", "10.0.0.1", 65535},
      {"10.0.0.1:-99999999999", "10.0.0.1", 0},
      {"10.0.0.1:80:90", "10.0.0.1", 80},
      {"0.0.0.0:80", "0.0.0.0", 80},
      // inet_addr's forms: octal and hex parts, fewer than four parts.
      {"012.0.0.1:80", "10.0.0.1", 80},
      {"0x0a.0.0.1", "10.0.0.1", 0},
      {"10.1:80", "10.0.0.1", 80},
      {"host.example:80", "255.255.255.255", 80},
      {"#", "255.255.255.255", 0},
      {"", "255.255.255.255", 0},
      {":80", "255.255.255.255", 80},
      // Unbracketed, an IPv6 address is read as IPv4: "2001" is inet_addr's number 2001.
      {"2001:db8::1", "0.0.7.209", 0},
      {"[2001:db8::1]:80", "2001:db8::1", 80},
      {"[2001:db8::1]", "2001:db8::1", 0},
      {"[2001:db8::1]:", "2001:db8::1", 0},
      {"[2001:db8::1]:65616", "2001:db8::1", 80},
      {"[2001:db8::1]:-1", "2001:db8::1", 65535},
      {"[::]:80", "::", 80},
      {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80},
      {"[10.0.0.1]:80", nullptr, 0},
      {"[2001:db8::1", nullptr, 0},
      {"[2001:db8::1]80", nullptr, 0},
      {"[]:80", nullptr, 0},
      {"[host.example]", nullptr, 0},
  };
  for (const auto& c : cases) {
    const Endpoint got = parse_endpoint(c.text);
    const std::string name = c.text ? std::string(*c.text) : "(none)";
    const Endpoint want = c.addr ? ep(c.addr, c.host_port) : Endpoint{};
    ASSERT_NE(want.family == 0, c.addr != nullptr) << name;
    EXPECT_EQ(got.family, want.family) << name;
    EXPECT_EQ(got.addr, want.addr) << name;
    EXPECT_EQ(got.port, want.port) << name;
  }
  // Port 80 is stored as the bytes 0 and 80, in that order.
  Endpoint e = parse_endpoint("10.0.0.1:80");
  unsigned char bytes[2];
  std::memcpy(bytes, &e.port, 2);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 80);
  EXPECT_TRUE(parse_endpoint(std::nullopt).unspecified());
  EXPECT_TRUE(parse_endpoint("[::]").unspecified());
  EXPECT_FALSE(parse_endpoint("[x]").unspecified());
}

// Plain forms are read without the C library; every text must read as
// inet_addr and inet_pton read it, whichever way it goes.
TEST(ParseEndpoint, AgreesWithTheCLibrary) {
  const char* v4[] = {"1.2.3.4",   "255.255.255.255", "0.0.0.0",   "1.2.3.04",  "1.2.3.256",
                      "1.2.3.4.5", "1.2.3",           "01.2.3.4",  "1.2.3.4\r", "1.2.3.4 ",
                      "1.2.3.",    ".1.2.3",          "1..2.3",    "1.2.3.4x",  "999.1.1.1",
                      "1.2.3.0x4", "4294967295",      "1.2.3.4\t", "00.0.0.0",  "1.2.3.-4"};
  for (const char* host : v4) {
    for (const char* port : {"", ":80", ":080", ":0x50", ": 80", ":80\r", ":123456789"}) {
      const std::string text = std::string(host) + port;
      const Endpoint got = parse_endpoint(text);
      const in_addr_t want = inet_addr(host);
      EXPECT_EQ(got.family, AF_INET) << text;
      EXPECT_EQ(std::memcmp(got.addr.data(), &want, 4), 0) << text;
      const uint16_t want_port =
          *port ? htons(static_cast<uint16_t>(std::strtol(port + 1, nullptr, 10))) : 0;
      EXPECT_EQ(got.port, want_port) << text;
    }
  }
  const char* v6[] = {"::",
                      "::1",
                      "1::",
                      "1::2",
                      "2001:DB8:0:0:0:0:0:1",
                      "fd00:10:1::2710",
                      "1:2:3:4:5:6:7:8",
                      "1:2:3:4:5:6:7::",
                      "::2:3:4:5:6:7:8",
                      "1:2:3:4::5:6:7:8",
                      "1:2:3:4:5:6:7:8:9",
                      "1:::2",
                      ":1",
                      "1:",
                      "12345::1",
                      "::ffff:1.2.3.4",
                      "1::2::3",
                      "g::1",
                      "0000:0000::00001",
                      "::1:"};
  for (const char* host : v6) {
    const std::string text = std::string("[") + host + "]:80";
    const Endpoint got = parse_endpoint(text);
    unsigned char want[16] = {};
    const bool ok = inet_pton(AF_INET6, host, want) == 1;
    EXPECT_EQ(got.family, ok ? AF_INET6 : 0) << text;
    EXPECT_TRUE(!ok || std::memcmp(got.addr.data(), want, 16) == 0) << text;
  }
}

struct QueryTest : ::testing::Test {
  fake::Kernel k;
  const Stats big = fake::stats(7ull << 32 | 1, 8ull << 32 | 2, 9ull << 32 | 3, 1ull << 40, 5);

  void SetUp() override {
    fake::Service tcp =
        fake::service("10.0.0.1", 80, big,
                      {
                          fake::dest("10.0.1.1", 8080, 3, 1, 2, fake::stats(1, 2, 3, 4, 5)),
                          fake::dest("10.0.1.1", 80, 5, 6, 7, fake::stats(11, 12, 13, 14, 15)),
                          fake::dest("10.0.1.2", 0, 1, 0, 0, fake::stats(0, 0, 0, 0, 0)),
                          // Another family behind an IPv4 service, as tunnelling allows.
                          fake::dest("2001:db8::7", 80, -2, 0, 1, big),
                          fake::dest("::ffff:10.0.1.1", 80, 9, 0, 0, {}),
                      });
    fake::Service udp = tcp;
    udp.protocol = IPPROTO_UDP;
    udp.dests.resize(1);
    fake::Service v6 = fake::service("2001:db8::1", 80, fake::stats(1, 2, 3, 4, 5),
                                     {fake::dest("2001:db8:1::1", 80, 4, 2, 1, big)});
    fake::Service mark = fake::mark_service(3, {}, {fake::dest("10.0.3.1", 0, 2, 0, 0, {})});
    fake::Service mark6 = fake::mark_service(3, fake::stats(6, 6, 6, 6, 6));
    mark6.vip = ep("::", 0);
    k.services = {tcp, udp, v6, mark, mark6};
  }
  ServiceKey key(const char* text, bool udp = false, uint32_t mark = 0) {
    return ServiceKey{
        udp, parse_endpoint(text ? std::optional<std::string_view>(text) : std::nullopt), mark};
  }
};

TEST_F(QueryTest, ServiceRequestsSendTheKeyInItsFamily) {
  struct Case {
    const char* name;
    ServiceKey key;
    const char* want;  // the request as the kernel read it; nullptr: none made
    bool found;
  } cases[] = {
      {"tcp by address", key("10.0.0.1:80", false, 9), "service TCP 10.0.0.1:80", true},
      {"udp by address", key("10.0.0.1:80", true, 9), "service UDP 10.0.0.1:80", true},
      {"IPv6 by address", key("[2001:db8::1]:80"), "service TCP [2001:db8::1]:80", true},
      {"IPv6 over UDP is another service", key("[2001:db8::1]:80", true),
       "service UDP [2001:db8::1]:80", false},
      {"mark when the address is 0", key("0.0.0.0:80", true, 3), "service fwmark 3 inet", true},
      {"mark in IPv6 when the address is ::", key("[::]:80", false, 3), "service fwmark 3 inet6",
       true},
      {"unknown port", key("10.0.0.1:81", false, 1), "service TCP 10.0.0.1:81", false},
      {"unknown mark", key(nullptr, false, 4), "service fwmark 4 inet", false},
      {"a bracketed text that is not IPv6 asks nothing", key("[10.0.0.1]:80"), nullptr, false},
  };
  Session s = k.session();
  ASSERT_EQ(k.requests, std::vector<std::string>{"family IPVS"});
  for (const auto& c : cases) {
    k.requests.clear();
    auto entry = get_service(s, c.key);
    EXPECT_EQ(k.requests, c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(entry.has_value(), c.found) << c.name;
  }
  EXPECT_FALSE(k.bad_request);
}

TEST_F(QueryTest, CountersAre64BitWhereTheKernelHasThem) {
  Session s = k.session();
  auto entry = get_service(s, key("10.0.0.1:80"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->stats, big);
  auto d = find_dest(get_dests(s, key("[2001:db8::1]:80")), ep("2001:db8:1::1", 80));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stats, big);

  // Before Linux 4.1: the 32-bit packet counters, the bytes still 64-bit.
  k.no_stats64 = true;
  const Stats low = fake::stats(1, 2, 3, 1ull << 40, 5);
  entry = get_service(s, key("10.0.0.1:80"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->stats, low);
  d = find_dest(get_dests(s, key("[2001:db8::1]:80")), ep("2001:db8:1::1", 80));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stats, low);
}

TEST_F(QueryTest, FailedRequestsGiveNothing) {
  k.fail_all = true;  // no privilege: the family is known, every request refused
  Session s = k.session();
  EXPECT_NE(s.family, 0);
  EXPECT_FALSE(get_service(s, key("10.0.0.1:80")));
  EXPECT_TRUE(get_dests(s, key("10.0.0.1:80")).entries.empty());
  EXPECT_EQ(k.requests.size(), 3u);
  // The error ends the dump: no receive waits for more.
  EXPECT_EQ(k.empty_receives, 0);

  fake::Kernel none;  // no IPVS module: nothing is asked after the family
  none.no_ipvs = true;
  Session s2 = none.session();
  EXPECT_EQ(s2.family, 0);
  EXPECT_FALSE(get_service(s2, key("10.0.0.1:80")));
  EXPECT_TRUE(get_dests(s2, key("10.0.0.1:80")).entries.empty());
  EXPECT_EQ(none.requests, std::vector<std::string>{"family IPVS"});
}

TEST_F(QueryTest, FindDestMatchesFamilyAddressAndPortExactly) {
  Session s = k.session();
  struct Case {
    const char* name;
    const char* server;
    int want_weight;  // 0: nothing found
  } cases[] = {
      {"same address, other port listed first", "10.0.1.1:80", 5},
      {"the other port", "10.0.1.1:8080", 3},
      {"no port matches only port 0", "10.0.1.2", 1},
      {"no port does not match port 80", "10.0.1.1", 0},
      {"unknown address", "10.0.1.9:80", 0},
      {"all-ones address", "host:80", 0},
      {"no address", nullptr, 0},
      {"an IPv6 server of an IPv4 service", "[2001:db8::7]:80", -2},
      {"IPv4-mapped IPv6 is IPv6", "[::ffff:10.0.1.1]:80", 9},
      {"a bracketed text that is not IPv6", "[10.0.1.1]:80", 0},
  };
  const DestList list = get_dests(s, key("10.0.0.1:80"));
  EXPECT_EQ(k.requests.back(), "dests TCP 10.0.0.1:80");
  for (const auto& c : cases) {
    auto d = find_dest(
        list, parse_endpoint(c.server ? std::optional<std::string_view>(c.server) : std::nullopt));
    EXPECT_EQ(d ? d->weight : 0, c.want_weight) << c.name;
  }
  auto d = find_dest(list, ep("10.0.1.1", 80));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->activeconns, 6u);
  EXPECT_EQ(d->inactconns, 7u);
  EXPECT_EQ(d->stats.outbytes, 15u);

  EXPECT_TRUE(find_dest(get_dests(s, key(nullptr, true, 3)), ep("10.0.3.1", 0)));
  EXPECT_EQ(k.requests.back(), "dests fwmark 3 inet");
  EXPECT_TRUE(get_dests(s, key("10.0.0.9:80")).entries.empty());
  EXPECT_FALSE(k.bad_request);
}

// The answer is read datagram by datagram as the kernel sends it: a dump
// over many of them, and ahead of an answer a late copy of the one before,
// which carries the old sequence number and must be passed over.
TEST_F(QueryTest, AnswersOverSeveralDatagramsAndLateOnes) {
  struct Case {
    const char* name;
    size_t datagram_bytes;
    bool stale_first;
  } cases[] = {
      {"one message per datagram", 1, false},
      {"a late answer first", 32768, true},
      {"both", 1, true},
  };
  for (const auto& c : cases) {
    k.datagram_bytes = c.datagram_bytes;
    k.stale_first = c.stale_first;
    k.empty_receives = 0;
    Session s = k.session();
    ASSERT_NE(s.family, 0) << c.name;
    auto tcp = get_service(s, key("10.0.0.1:80"));
    auto v6 = get_service(s, key("[2001:db8::1]:80"));
    const DestList tcp_dests = get_dests(s, key("10.0.0.1:80"));
    const DestList udp_dests = get_dests(s, key("10.0.0.1:80", true));
    auto mark = get_service(s, key(nullptr, false, 3));
    ASSERT_TRUE(tcp && v6 && mark) << c.name;
    EXPECT_EQ(tcp->stats, big) << c.name;
    EXPECT_EQ(v6->stats, fake::stats(1, 2, 3, 4, 5)) << c.name;
    EXPECT_EQ(mark->stats, Stats{}) << c.name;
    EXPECT_EQ(tcp_dests.entries.size(), 5u) << c.name;
    EXPECT_EQ(udp_dests.entries.size(), 1u) << c.name;
    auto d = find_dest(tcp_dests, ep("2001:db8::7", 80));
    EXPECT_TRUE(d && d->weight == -2) << c.name;
    EXPECT_EQ(k.empty_receives, 0) << c.name;
    // Each answer was read to its end, and no further.
    EXPECT_EQ(k.datagrams.size(), 0u) << c.name;
  }
}

// Every attribute is checked against its type's table before it is read:
// counters sent narrower than their nest says are refused, not widened.
TEST_F(QueryTest, AttributesOfTheWrongSizeAreRefused) {
  k.narrow_stats64 = true;
  Session s = k.session();
  EXPECT_FALSE(get_service(s, key("10.0.0.1:80")));
  EXPECT_TRUE(get_dests(s, key("10.0.0.1:80")).entries.empty());
  EXPECT_EQ(k.empty_receives, 0);
}

// A dump that fails after some real servers, whatever datagram the failure
// comes in and however it ends, gives no list: never the servers before it
// as if they were all.
TEST_F(QueryTest, DumpFailingPartwayGivesNothing) {
  struct Case {
    const char* name;
    fake::DumpFailure how;
  } cases[] = {
      {"its end carries the error", fake::DumpFailure::kDoneWithError},
      {"an error message", fake::DumpFailure::kError},
      {"the kernel falls silent", fake::DumpFailure::kSilence},
  };
  for (const auto& c : cases) {
    for (int after : {0, 2, 4}) {
      for (size_t datagram_bytes : {size_t{1}, size_t{32768}}) {
        k.dump_failure = c.how;
        k.dump_fails_after = after;
        k.datagram_bytes = datagram_bytes;
        Session s = k.session();
        const DestList list = get_dests(s, key("10.0.0.1:80"));
        EXPECT_TRUE(list.entries.empty()) << c.name << " after " << after;
        EXPECT_FALSE(find_dest(list, ep("10.0.1.1", 8080))) << c.name << " after " << after;
        EXPECT_EQ(k.datagrams.size(), 0u) << c.name << " after " << after;
      }
    }
  }
  // Failing after the last server is no failure.
  k.dump_fails_after = 5;
  Session s = k.session();
  EXPECT_EQ(get_dests(s, key("10.0.0.1:80")).entries.size(), 5u);
}

// An address attribute shorter than the kernel's 16 bytes is refused, not
// read past: the server is passed over.
TEST_F(QueryTest, ShortServerAddressIsRefused) {
  k.short_addr = true;
  Session s = k.session();
  EXPECT_TRUE(get_dests(s, key("10.0.0.1:80")).entries.empty());
  EXPECT_TRUE(get_dests(s, key("[2001:db8::1]:80")).entries.empty());
  k.short_addr = false;
  EXPECT_EQ(get_dests(s, key("10.0.0.1:80")).entries.size(), 5u);
}

// A kernel whose real servers carry no family of their own (before mixed
// families): they are in the service's.
TEST_F(QueryTest, ServersWithoutAFamilyTakeTheServices) {
  k.no_addr_family = true;
  Session s = k.session();
  EXPECT_TRUE(find_dest(get_dests(s, key("[2001:db8::1]:80")), ep("2001:db8:1::1", 80)));
  EXPECT_TRUE(find_dest(get_dests(s, key("10.0.0.1:80")), ep("10.0.1.1", 80)));
}

// One answer serves any number of look-ups, in any order: every server of a
// long list is found at its own entry, and of two equal entries the one the
// kernel lists first.
TEST_F(QueryTest, LongListIsLookedUpByAddressAndPort) {
  fake::Service many = fake::service("10.0.0.9", 80, {});
  auto server = [](uint32_t i, bool v6) {
    const std::string a =
        v6 ? "2001:db8::" + std::to_string(i % 500 + 1)
           : "10.2." + std::to_string(i % 500 / 250) + "." + std::to_string(i % 250);
    return ep(a.c_str(), static_cast<uint16_t>(80 + i / 500));  // ports 80 and 81
  };
  for (bool v6 : {false, true}) {
    for (uint32_t i = 0; i < 1000; ++i) {
      many.dests.push_back(ipvs::Dest{server(i, v6), static_cast<int32_t>(i), 0, 0, {}});
    }
  }
  many.dests.push_back(many.dests[7]);
  many.dests.back().weight = -1;
  k.services.push_back(many);

  Session s = k.session();
  const DestList list = get_dests(s, key("10.0.0.9:80"));
  ASSERT_EQ(list.entries.size(), 2001u);
  for (bool v6 : {false, true}) {
    for (uint32_t i = 999; i < 1000; --i) {
      auto d = find_dest(list, server(i, v6));
      ASSERT_TRUE(d) << i << " v6 " << v6;
      EXPECT_EQ(d->weight, static_cast<int32_t>(i)) << i << " v6 " << v6;
    }
  }
  EXPECT_FALSE(find_dest(list, ep("10.2.2.0", 80)));
  EXPECT_FALSE(find_dest(list, ep("10.2.0.0", 82)));
  EXPECT_FALSE(find_dest(list, ep("10.2.0.0", 0)));
}

}  // namespace
}  // namespace ipvs
