#include "status_table.h"

#include <gtest/gtest.h>

#include <string>

#include "lineproto/protocol.h"
#include "loader.h"
#include "test_support.h"

namespace status_agent {
namespace {

using namespace testing;

// The example: section 1 "net" with services dns and ntp, section 2 "web" without.
constexpr char kExample[] = "net dns\nnet ntp\nweb\n";

StatusTable table_of(const char* listing) {
  StatusTable t = fake_table();
  append_listing(t, listing);
  return t;
}

// "B.1.1.2" -> suffix; B stands for the base.
OidSuffix suffix(const std::string& oid) {
  int32_t n[5];
  const int length = lineproto::parse_oid_numbers("B", oid.c_str(), n, 5);
  EXPECT_GE(length, 0) << oid;
  return {n[0], n[1], n[2], n[3], n[4], length};
}

std::string show(const OidSuffix& s, const Cell* c) {
  std::string out = "B." + std::to_string(s.table) + "." + std::to_string(s.entry) + "." +
                    std::to_string(s.column) + "." + std::to_string(s.index1);
  if (s.index2 != 0) out += "." + std::to_string(s.index2);
  if (c->kind == CellKind::String) return out + " " + c->text;
  return out + " " + std::to_string(static_cast<int32_t>(c->value));
}

std::string next_of(StatusTable& t, const std::string& oid) {
  OidSuffix s = suffix(oid);
  const Cell* c = nullptr;
  if (get_next_cell(t, s, c) != 0) return "NONE";
  return show(s, c);
}

std::string get_of(StatusTable& t, const std::string& oid) {
  const OidSuffix s = suffix(oid);
  const Cell* c = nullptr;
  if (get_cell(t, s, c) != 0) return "NONE";
  return show(s, c);
}

struct Case {
  const char* request;
  const char* want;
};

TEST(GetNextCell, FollowsSnmpOrderFromAnyRequest) {
  reset_fakes();
  fake_status = {{"net", 1}, {"web", 0}, {"net/dns", 2}, {"net/ntp", 1}};
  StatusTable t = table_of(kExample);
  const Case cases[] = {
      // starts of table 1
      {"B", "B.1.1.1.1 1"},
      {"B.1", "B.1.1.1.1 1"},
      {"B.1.1", "B.1.1.1.1 1"},
      {"B.1.1.0.2", "B.1.1.1.1 1"},
      {"B.1.0.3", "B.1.1.1.1 1"},
      {"B.0.9", "B.1.1.1.1 1"},
      {"B.1.1.2", "B.1.1.2.1 net"},
      {"B.1.1.1.7", "B.1.1.2.1 net"},
      {"B.1.1.2.1.5", "B.1.1.2.2 web"},
      {"B.1.1.2.2", "B.1.1.3.1 1"},
      {"B.1.1.3.1", "B.1.1.3.2 0"},
      // table 1 used up, or start of table 2
      {"B.1.1.3.2", "B.2.1.1.1.1 1"},
      {"B.1.1.4", "B.2.1.1.1.1 1"},
      {"B.1.2", "B.2.1.1.1.1 1"},
      {"B.2", "B.2.1.1.1.1 1"},
      {"B.2.0.3", "B.2.1.1.1.1 1"},
      {"B.2.1.3.1", "B.2.1.3.1.1 dns"},
      {"B.2.1.3.1.2", "B.2.1.4.1.1 2"},
      {"B.2.1.3.2", "B.2.1.4.1.1 2"},
      {"B.2.1.4.1.1", "B.2.1.4.1.2 1"},
      // nothing follows
      {"B.2.1.4.1.2", "NONE"},
      {"B.2.1.5", "NONE"},
      {"B.3", "NONE"},
      // numbers at the 32-bit limit
      {"B.2147483647", "NONE"},
      {"B.2147483647.2", "NONE"},
      {"B.1.2147483647", "B.2.1.1.1.1 1"},
      {"B.1.1.2147483647", "B.2.1.1.1.1 1"},
      {"B.1.1.2147483647.5", "B.2.1.1.1.1 1"},
      {"B.1.1.1.2147483647", "B.1.1.2.1 net"},
      {"B.1.1.3.2147483647", "B.2.1.1.1.1 1"},
      {"B.2.1.2147483647", "NONE"},
      {"B.2.1.1.2147483647", "B.2.1.2.1.1 1"},
      {"B.2.1.1.1.2147483647", "B.2.1.2.1.1 1"},
      {"B.2.1.4.1.2147483647", "NONE"},
      // minus signs read as 0
      {"B.-1", "B.1.1.1.1 1"},
      {"B.1.-1.2.2", "B.1.1.1.1 1"},
      {"B.1.1.-5.1", "B.1.1.1.1 1"},
      {"B.1.1.2.-2147483648", "B.1.1.2.1 net"},
      {"B.2.1.3.1.-1", "B.2.1.3.1.1 dns"},
      {"B.2.1.3.-7.2", "B.2.1.3.1.1 dns"},
      // more numbers than any object has: the first object after them
      {"B.1.1.1.1.0.0", "B.1.1.1.2 2"},
      {"B.1.1.2.2.0.7", "B.1.1.3.1 1"},
      {"B.1.1.3.2.1.1", "B.2.1.1.1.1 1"},
      {"B.1.1.0.0.0.5", "B.1.1.1.1 1"},
      {"B.2.1.3.1.1.0", "B.2.1.3.1.2 ntp"},
      {"B.2.1.3.1.0.9.9", "B.2.1.3.1.1 dns"},
      {"B.2.1.4.1.2.1", "NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(next_of(t, c.request), c.want) << c.request;
}

TEST(GetCell, NamesExactlyOneObject) {
  reset_fakes();
  StatusTable t = table_of("net dns\nnet ntp\nweb\nfour a\nfour b\nfour c\nfour d\none x\n");
  const Case cases[] = {
      {"B.1.1.2.2", "B.1.1.2.2 web"},
      {"B.2.1.3.1.2", "B.2.1.3.1.2 ntp"},
      {"B.2.1.3.3.4", "B.2.1.3.3.4 d"},
      {"B.2.1.2.3.4", "B.2.1.2.3.4 4"},
      {"B.1.1.1.4", "B.1.1.1.4 4"},
      {"B", "NONE"},
      {"B.1.1.2", "NONE"},
      {"B.1.1.2.2.1", "NONE"},
      {"B.1.1.4.1", "NONE"},
      {"B.1.1.0.1", "NONE"},
      {"B.1.2.1.1", "NONE"},
      {"B.1.1.1.5", "NONE"},
      {"B.2.1.3.2.1", "NONE"},
      {"B.2.1.3.1", "NONE"},
      {"B.2.1.5.1.1", "NONE"},
      {"B.2.1.3.3.5", "NONE"},
      {"B.2.1.3.4.2", "NONE"},
      {"B.2.1.3.-1.1", "NONE"},
      {"B.1.1.-1.1", "NONE"},
      {"B.3.1.1.1", "NONE"},
      // longer than the object, even by a zero
      {"B.1.1.2.2.0", "NONE"},
      {"B.1.1.2.2.1.1", "NONE"},
      {"B.2.1.3.1.2.0", "NONE"},
      {"B.2.1.3.1.2.1.1", "NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_of(t, c.request), c.want) << c.request;
}

TEST(StatusTableWalk, SparseTables) {
  reset_fakes();
  StatusTable empty = table_of("");
  EXPECT_EQ(next_of(empty, "B"), "NONE");
  EXPECT_EQ(get_of(empty, "B.1.1.1.1"), "NONE");

  StatusTable no_services = table_of("a\nb\n");
  EXPECT_EQ(next_of(no_services, "B.1.1.3.1"), "B.1.1.3.2 0");
  EXPECT_EQ(next_of(no_services, "B.1.1.3.2"), "NONE");
  EXPECT_EQ(next_of(no_services, "B.2"), "NONE");

  // Sections without services are skipped, before and between.
  StatusTable gaps = table_of("a\nb x\nc\nd y\n");
  EXPECT_EQ(next_of(gaps, "B.2"), "B.2.1.1.2.1 2");
  EXPECT_EQ(next_of(gaps, "B.2.1.3.2.1"), "B.2.1.3.4.1 y");
  EXPECT_EQ(next_of(gaps, "B.2.1.3.4.1"), "B.2.1.4.2.1 0");
}

// Only the answered cell is renewed, and only status cells have a refresher.
TEST(StatusTableWalk, RunsTheRefresherOfTheAnsweredStatusCellOnly) {
  reset_fakes();
  StatusTable t = table_of(kExample);
  const char* quiet[] = {"B.1.1.1.1", "B.1.1.2.2", "B.2.1.1.1.1", "B.2.1.2.1.2", "B.2.1.3.1.1"};
  for (const char* oid : quiet) get_of(t, oid);
  for (const char* oid : {"B", "B.1.1.1.2", "B.1.1.2.1", "B.1.1.3.2", "B.2.1.2.1.2"})
    next_of(t, oid);
  EXPECT_TRUE(probes.empty());

  get_of(t, "B.2.1.4.1.2");
  next_of(t, "B.1.1.2.2");
  EXPECT_EQ(probes, (std::vector<std::string>{"net/ntp", "net"}));
}

TEST(LookupCell, RenewsAStatusOnlyWhenOlderThan30000MsAfterTheLastProbeEnded) {
  reset_fakes();
  probe_ms = 2000;  // a slow probe moves the next renewal back by as much
  StatusTable t = table_of("net");
  struct Step {
    int64_t at;
    size_t probes;
    const char* why;
  };
  const int64_t t0 = 1'000'000'000'000;
  const Step steps[] = {
      {t0, 1, "first look-up always probes"},  // the probe ends at t0 + 2000
      {t0 + 32000, 1, "exactly 30000 ms after the probe ended"},
      {t0 + 32001, 2, "one more millisecond"},  // ends at t0 + 34001
      {t0 - 5000, 2, "clock set back: served unchanged"},
      {t0 + 34001, 2, "back at the stamp"},
      {t0 + 64001, 2, "30000 past the stamp"},
      {t0 + 64002, 3, "past it by more than 30000"},
  };
  for (const Step& s : steps) {
    fake_now = s.at;
    get_of(t, "B.1.1.3.1");
    EXPECT_EQ(probes.size(), s.probes) << s.why;
  }

  // A first look-up while the clock reads 30000 or less finds the new cell fresh.
  reset_fakes();
  StatusTable early = table_of("net");
  fake_now = 30000;
  get_of(early, "B.1.1.3.1");
  EXPECT_TRUE(probes.empty());
}

TEST(LookupCell, StoresTheProbedValueAndStartsAfreshAfterAReload) {
  reset_fakes();
  fake_status = {{"net", -1}};
  StatusTable t = table_of("net");
  EXPECT_EQ(get_of(t, "B.1.1.3.1"), "B.1.1.3.1 -1");
  fake_status = {{"net", 2}};
  fake_now += 1000;
  EXPECT_EQ(get_of(t, "B.1.1.3.1"), "B.1.1.3.1 -1") << "a failed probe is served for 30000 ms";

  free_tables(t);
  EXPECT_EQ(row_count(t), 0);
  append_listing(t, "net");
  EXPECT_EQ(get_of(t, "B.1.1.3.1"), "B.1.1.3.1 2") << "a reloaded cell is probed at once";
  EXPECT_EQ(probes.size(), 2u);
}

}  // namespace
}  // namespace status_agent
