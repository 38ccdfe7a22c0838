/*
 * Tests the tables through request OIDs written behind a base B, on tables that append_listing
 * builds from lines each naming a section and optionally a service. suffix parses such text into
 * an OidSuffix, next_of and get_of run find_next_cell or find_cell on it, and show prints the
 * object found as its OID and value, or NONE. Most tests are lists of request and wanted answer,
 * and the last two check the probe keys that cells carry and the staleness bound.
 */
#include "service-status-agent/status_table.h"

#include <gtest/gtest.h>

#include <string>

#include "lineproto/protocol.h"
#include "service-status-agent/loader.h"

namespace status_agent {
namespace {

// The example: section 1 "net" with services dns and ntp, section 2 "web" without.
constexpr char kExample[] = "net dns\nnet ntp\nweb\n";

StatusTable table_of(const char* listing) {
  StatusTable t;
  append_listing(t, listing);
  return t;
}

// "B.1.1.2" -> suffix; B stands for the base.
OidSuffix suffix(const std::string& oid) {
  // Five numbers are kept, while length counts every number, as OidSuffix allows, so a longer OID
  // still fails find_cell.
  int32_t n[5];
  const int length = lineproto::parse_oid_numbers("B", oid.c_str(), n, 5);
  EXPECT_GE(length, 0) << oid;
  return {n[0], n[1], n[2], n[3], n[4], length};
}

std::string show(const OidSuffix& s, const Found& f) {
  std::string out = "B." + std::to_string(s.table) + "." + std::to_string(s.entry) + "." +
                    std::to_string(s.column) + "." + std::to_string(s.index1);
  // Table-1 objects have no second index, so a 0 there is left out.
  if (s.index2 != 0) out += "." + std::to_string(s.index2);
  if (f.text != nullptr) return out + " " + *f.text;
  // A status cell prints its value, 0 while unprobed; number columns print `number`.
  return out + " " + std::to_string(f.status != nullptr ? f.status->value : f.number);
}

std::string next_of(StatusTable& t, const std::string& oid) {
  OidSuffix s = suffix(oid);
  Found f;
  if (find_next_cell(t, s, f) != 0) return "NONE";
  return show(s, f);
}

std::string get_of(StatusTable& t, const std::string& oid) {
  const OidSuffix s = suffix(oid);
  Found f;
  if (find_cell(t, s, f) != 0) return "NONE";
  return show(s, f);
}

struct Case {
  const char* request;
  const char* want;
};

TEST(GetNextCell, FollowsSnmpOrderFromAnyRequest) {
  StatusTable t = table_of(kExample);  // status cells read 0 until probed
  // Column 2 used up at B.1.1.2.2 moves to column 3 row 1, and B.1.1.3.2, table 1's last cell,
  // moves to table 2. At INT32_MAX a walk skips ahead: B.2.1.1.2147483647 names no section, so
  // column 2 starts at B.2.1.2.1.1.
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
      {"B.1.1.2.2", "B.1.1.3.1 0"},
      {"B.1.1.3.1", "B.1.1.3.2 0"},
      // table 1 used up, or start of table 2
      {"B.1.1.3.2", "B.2.1.1.1.1 1"},
      {"B.1.1.4", "B.2.1.1.1.1 1"},
      {"B.1.2", "B.2.1.1.1.1 1"},
      {"B.2", "B.2.1.1.1.1 1"},
      {"B.2.0.3", "B.2.1.1.1.1 1"},
      {"B.2.1.3.1", "B.2.1.3.1.1 dns"},
      {"B.2.1.3.1.2", "B.2.1.4.1.1 0"},
      {"B.2.1.3.2", "B.2.1.4.1.1 0"},
      {"B.2.1.4.1.1", "B.2.1.4.1.2 0"},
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
      {"B.1.1.2.2.0.7", "B.1.1.3.1 0"},
      {"B.1.1.3.2.1.1", "B.2.1.1.1.1 1"},
      {"B.1.1.0.0.0.5", "B.1.1.1.1 1"},
      {"B.2.1.3.1.1.0", "B.2.1.3.1.2 ntp"},
      {"B.2.1.3.1.0.9.9", "B.2.1.3.1.1 dns"},
      {"B.2.1.4.1.2.1", "NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(next_of(t, c.request), c.want) << c.request;
}

TEST(GetCell, NamesExactlyOneObject) {
  // Sections net (dns, ntp), web, four (a to d) and one (x), so B.2.1.2.3.4 reads service 4's
  // number column and B.1.1.1.4 section 4's.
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
  // An empty table has no first object, and get finds nothing in it.
  StatusTable empty = table_of("");
  EXPECT_EQ(next_of(empty, "B"), "NONE");
  EXPECT_EQ(get_of(empty, "B.1.1.1.1"), "NONE");

  StatusTable no_services = table_of("a\nb\n");
  // Without services table 2 is empty, so table 1's last cell has no successor.
  EXPECT_EQ(next_of(no_services, "B.1.1.3.1"), "B.1.1.3.2 0");
  EXPECT_EQ(next_of(no_services, "B.1.1.3.2"), "NONE");
  EXPECT_EQ(next_of(no_services, "B.2"), "NONE");

  // Sections without services are skipped, before and between.
  StatusTable gaps = table_of("a\nb x\nc\nd y\n");
  // Sections a, b, c, d are 1 to 4: table 2 starts at (2, 1), (4, 1) follows it, and after column
  // 3's last row column 4 starts again at (2, 1).
  EXPECT_EQ(next_of(gaps, "B.2"), "B.2.1.1.2.1 2");
  EXPECT_EQ(next_of(gaps, "B.2.1.3.2.1"), "B.2.1.3.4.1 y");
  EXPECT_EQ(next_of(gaps, "B.2.1.3.4.1"), "B.2.1.4.2.1 0");
}

// Status cells carry the key of their probe, which names the row's section
// and service; no other cell is a status cell.
TEST(StatusCells, CarryTheKeyOfTheirProbe) {
  // Sections net, with services ssh and "ntp d", and sys, with cron; the first line names net
  // alone.
  StatusTable t = table_of("net\nnet ssh\nnet ntp d\nsys cron\n");
  struct Row {
    const char* oid;
    bool status;
    ProbeKey key;
    const char* names;
  };
  // Non-status cells carry their row's key too, so probe_names works from any cell.
  const Row rows[] = {
      {"B.1.1.3.1", true, {1, 0}, "net"},         {"B.1.1.3.2", true, {2, 0}, "sys"},
      {"B.2.1.4.1.2", true, {1, 2}, "net/ntp d"}, {"B.2.1.4.2.1", true, {2, 1}, "sys/cron"},
      {"B.1.1.2.1", false, {1, 0}, "net"},        {"B.2.1.3.1.1", false, {1, 1}, "net/ssh"},
  };
  for (const Row& r : rows) {
    Found f;
    ASSERT_EQ(find_cell(t, suffix(r.oid), f), 0) << r.oid;
    EXPECT_EQ(f.status != nullptr, r.status) << r.oid;
    EXPECT_EQ(f.key, r.key) << r.oid;
    const ProbeNames n = probe_names(t, f.key);
    EXPECT_EQ(std::string(n.section) + (n.service != nullptr ? "/" + std::string(n.service) : ""),
              r.names)
        << r.oid;
    if (r.status) {
      // A status cell points at the very Status that find_status returns for its key.
      EXPECT_EQ(find_status(t, f.key), f.status) << r.oid;
    }
  }
  // There is no section 3, and net has only two services.
  EXPECT_EQ(find_status(t, {3, 0}), nullptr);
  EXPECT_EQ(find_status(t, {1, 3}), nullptr);
  EXPECT_EQ(probe_names(t, {1, 3}).section, nullptr);
}

// Stale: never probed, whatever the clock reads, or probed more than 30000 ms ago.
TEST(IsStale, NeverProbedOrOlderThan30000Ms) {
  Status c;
  EXPECT_TRUE(is_stale(c, 0)) << "never probed, at boot";
  EXPECT_TRUE(is_stale(c, 20000)) << "never probed, 20 s after boot";
  // Ended at 5000, so fresh through 35000.
  store_status(c, 1, false, 5000);
  EXPECT_FALSE(is_stale(c, 35000)) << "exactly 30000 ms after";
  EXPECT_TRUE(is_stale(c, 35001)) << "one millisecond more";
}

}  // namespace
}  // namespace status_agent
