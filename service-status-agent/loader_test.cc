#include "loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child_process.h"
#include "probe.h"
#include "status_table.h"
#include "test_support.h"

namespace status_agent {
namespace {

using namespace testing;

// "net[ssh,ntp] sys[cron]": every section with its services, checking the
// numbers that the rows and their cells carry on the way.
std::string shape(const StatusTable& t) {
  std::string out;
  for (size_t k = 0; k < t.rows.size(); ++k) {
    const SectionRow& r = t.rows[k];
    EXPECT_EQ(r.section_number, static_cast<int32_t>(k + 1));
    EXPECT_EQ(r.row.cells.size(), 3u);
    EXPECT_EQ(static_cast<int32_t>(r.row.cells[0].value), r.section_number);
    if (!out.empty()) out += " ";
    out += "'" + r.row.cells[1].text + "'";
    if (r.services.empty()) continue;
    out += "[";
    for (size_t j = 0; j < r.services.size(); ++j) {
      const ServiceRow& v = r.services[j];
      EXPECT_EQ(v.section_number, r.section_number);
      EXPECT_EQ(v.service_number, static_cast<int32_t>(j + 1));
      EXPECT_EQ(v.row.cells.size(), 4u);
      EXPECT_EQ(static_cast<int32_t>(v.row.cells[1].value), v.service_number);
      out += (j > 0 ? ",'" : "'") + v.row.cells[2].text + "'";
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
    StatusTable t = fake_table();
    append_listing(t, r.listing);
    EXPECT_EQ(shape(t), r.want) << "listing '" << r.listing << "'";
  }
}

std::string lister_text;
int lister_result;
int fake_lister(std::string& text) {
  text = lister_text;
  return lister_result;
}

TEST(LoadTables, LoadsOnlyWhatAListerThatSucceededPrinted) {
  struct Row {
    const char* listing;
    int result;
    int want_rc;
    const char* want;
  };
  const Row rows[] = {
      {"net ssh\n", 0, 0, "'net'['ssh']"},
      {"\n\n", 0, 0, ""},
      {"net ssh\n", 1, -1, ""},
      {"", -1, -1, ""},
  };
  for (const Row& r : rows) {
    StatusTable t = fake_table();
    lister_text = r.listing;
    lister_result = r.result;
    EXPECT_EQ(load_tables(t, fake_lister), r.want_rc) << r.listing << " " << r.result;
    EXPECT_EQ(shape(t), r.want) << r.listing << " " << r.result;
  }
}

TEST(LoadTables, AListingOfMoreLinesThanTheTableTakesFailsTheLoad) {
  std::string at_cap;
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
    StatusTable t = fake_table();
    lister_text = r.listing;
    lister_result = 0;
    EXPECT_EQ(load_tables(t, fake_lister), r.want_rc) << r.name;
    EXPECT_EQ(t.rows.size(), r.want_rows) << r.name;
  }
}

TEST(Refreshers, ProbeTheSectionOrTheServiceWithinItsSection) {
  reset_fakes();
  StatusTable t = fake_table();
  append_listing(t, "net\nnet ssh\nnet ntp\nsys cron\n");
  const Cell* c = nullptr;
  get_cell(t, {2, 1, 4, 1, 2, 5}, c);
  get_cell(t, {1, 1, 3, 2, 0, 4}, c);
  get_cell(t, {2, 1, 4, 2, 1, 5}, c);
  EXPECT_EQ(probes, (std::vector<std::string>{"net/ntp", "sys", "sys/cron"}));
}

// A stand-in `service` command: its first argument picks how it ends, and it
// records its arguments.
struct ServiceStandIn {
  std::string dir;
  std::string program;
  std::string log;
  ServiceStandIn() {
    char tmpl[] = "/tmp/probe-testXXXXXX";
    dir = mkdtemp(tmpl);
    program = dir + "/service";
    log = dir + "/args";
    std::ofstream(program)
        << "#!/bin/sh\n"
        << "echo \"$#:$*\" >> " << log << "\n"
        << "case \"$1\" in\n"
        << "  up) exit 0 ;;\n  down) exit 1 ;;\n  odd) exit 3 ;;\n"
        << "  gone) exit 127 ;;\n  sig) kill -9 $$ ;;\n  hang) exec sleep 60 ;;\n"
        << "esac\nexit 9\n";
    chmod(program.c_str(), 0755);
  }
  ~ServiceStandIn() {
    unlink(program.c_str());
    unlink(log.c_str());
    rmdir(dir.c_str());
  }
  std::string args() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(ProbeStatus, MapsHowTheCommandEnded) {
  ServiceStandIn s;
  struct Row {
    const char* section;
    int32_t want;
  };
  const Row rows[] = {{"up", 1}, {"down", 0}, {"odd", 2}, {"gone", 2}, {"sig", 2}, {"other", 2}};
  for (const Row& r : rows) {
    EXPECT_EQ(probe_with(s.program.c_str(), kProbeBoundMs, r.section, nullptr), r.want)
        << r.section;
  }
  EXPECT_EQ(probe_with("/nonexistent/service", kProbeBoundMs, "up", nullptr), 2) << "exit 127";
  EXPECT_EQ(status_from_wait(-1), -1) << "no child";

  unlink(s.log.c_str());
  probe_with(s.program.c_str(), kProbeBoundMs, "up", "ssh daemon");
  probe_with(s.program.c_str(), kProbeBoundMs, "down", nullptr);
  EXPECT_EQ(s.args(), "3:up status ssh daemon\n2:down status\n");
}

TEST(ProbeStatus, AProbeThatOverrunsItsBoundIsKilledAndCountsAsEndedBySignal) {
  ServiceStandIn s;
  const int64_t start = monotonic_ms();
  EXPECT_EQ(probe_with(s.program.c_str(), 300, "hang", nullptr), 2);
  const int64_t took = monotonic_ms() - start;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 5000);
}

}  // namespace
}  // namespace status_agent
