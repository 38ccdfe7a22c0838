/*
 * Tests the listing parser and the load gate by printing the rows they build, and tests how wait
 * statuses map to status values.
 */
#include "service-status-agent/loader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "service-status-agent/probe_status.h"
#include "service-status-agent/status_table.h"

namespace status_agent {
namespace {

// "net[ssh,ntp] sys[cron]": every section with its services, checking the
// numbers that the rows carry on the way.
std::string shape(const StatusTable& t) {
  std::string out;
  for (size_t k = 0; k < t.rows.size(); ++k) {
    const SectionRow& r = t.rows[k];
    // Section numbers must run 1, 2, … in row order, and service numbers 1, 2, … within their own
    // section.
    EXPECT_EQ(r.section_number, static_cast<int32_t>(k + 1));
    if (!out.empty()) out += " ";
    out += "'" + r.name + "'";
    if (r.services.empty()) continue;
    out += "[";
    for (size_t j = 0; j < r.services.size(); ++j) {
      const ServiceRow& v = r.services[j];
      EXPECT_EQ(v.section_number, r.section_number);
      EXPECT_EQ(v.service_number, static_cast<int32_t>(j + 1));
      out += (j > 0 ? ",'" : "'") + v.name + "'";
    }
    out += "]";
  }
  return out;
}

TEST(AppendListing, ReadsSectionsAndServicesLineByLine) {
  struct Row {
    std::string listing;
    const char* want;
  };
  // Blank lines are skipped. A name repeated after another starts a new row. " y" after "a x" has
  // an empty section name, so it opens a '' row. A leading " lost" has no row to join. CR and tab
  // stay part of names.
  const Row rows[] = {
      {"net\nnet ssh\nnet ntp\nsys cron\n", "'net'['ssh','ntp'] 'sys'['cron']"},
      {"a x\nb y\na z\n", "'a'['x'] 'b'['y'] 'a'['z']"},
      {"\n\nnet ssh\n\n\nnet ntp", "'net'['ssh','ntp']"},
      {"net ssh daemon\n", "'net'['ssh daemon']"},
      {"net \n", "'net'['']"},
      {"net", "'net'"},
      {"net ssh\nnet ssh\n", "'net'['ssh','ssh']"},
      {"a x\n y\n z\nb\n", "'a'['x'] ''['y','z'] 'b'"},
      {" lost\nnet ssh\n", "'net'['ssh']"},
      {"\n\n\n", ""},
      {"", ""},
      {std::string("net a\0sys b\n", 12), "'net'['a']"},
      {"net\r\nweb\tx y\n", "'net\r' 'web\tx'['y']"},
  };
  for (const Row& r : rows) {
    StatusTable t;
    append_listing(t, r.listing);
    EXPECT_EQ(shape(t), r.want) << "listing '" << r.listing << "'";
  }
}

TEST(LoadListing, LoadsOnlyWhatAListerThatSucceededPrinted) {
  struct Row {
    const char* listing;
    int result;
    int want_rc;
    const char* want;
  };
  // A nonzero or -1 lister status adds no rows, even with text present.
  const Row rows[] = {
      {"net ssh\n", 0, 0, "'net'['ssh']"},
      {"\n\n", 0, 0, ""},
      {"net ssh\n", 1, -1, ""},
      {"", -1, -1, ""},
  };
  for (const Row& r : rows) {
    StatusTable t;
    EXPECT_EQ(load_listing(t, r.result, r.listing), r.want_rc) << r.listing << " " << r.result;
    EXPECT_EQ(shape(t), r.want) << r.listing << " " << r.result;
  }
}

TEST(LoadListing, AListingOfMoreLinesThanTheTableTakesFailsTheLoad) {
  std::string at_cap;
  // Each round adds one line and one blank line, alternating s0 and s1 so every line opens its own
  // row: 4096 lines give 4096 rows.
  for (size_t i = 0; i < kMaxListingLines; ++i) at_cap += "s" + std::to_string(i % 2) + " x\n\n";
  struct Row {
    const char* name;
    std::string listing;
    int want_rc;
    size_t want_rows;
  };
  const Row rows[] = {
      {"at the cap (blank lines do not count)", at_cap, 0, kMaxListingLines},
      {"one line more", at_cap + "s9", -1, 0},
      {"more lines behind a NUL byte do not count", at_cap + std::string(1, '\0') + "s9\n", 0,
       kMaxListingLines},
  };
  for (const Row& r : rows) {
    StatusTable t;
    EXPECT_EQ(load_listing(t, 0, r.listing), r.want_rc) << r.name;
    EXPECT_EQ(t.rows.size(), r.want_rows) << r.name;
  }
}

TEST(StatusFromWait, MapsHowTheCommandEnded) {
  struct Row {
    const char* name;
    int wait_status;
    int32_t want;
  };
  // The exit code sits in bits 8 to 15, so 3 << 8 is exit 3. A bare SIGKILL value is a death by
  // that signal.
  const Row rows[] = {
      {"exit 0", 0, 1},          {"exit 1", 1 << 8, 0},   {"exit 3", 3 << 8, 2},
      {"exit 127", 127 << 8, 2}, {"SIGKILL", SIGKILL, 2}, {"no process, or no wait", -1, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(status_from_wait(r.wait_status), r.want) << r.name;
}

}  // namespace
}  // namespace status_agent
