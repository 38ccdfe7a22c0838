#include "service-status-agent/agent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "service-status-agent/test_agent.h"
#include "service-status-agent/test_fake_children.h"

namespace status_agent {
namespace {

using fake::ask;

const std::string B = kBaseOid;

// The example: section 1 "net" with services dns and ntp, section 2 "web" without.
void example_agent(Agent& a) {
  fake::reset();
  fake::fake_status = {{"net", 1}, {"web", 0}, {"net/dns", 2}, {"net/ntp", 1}};
  fake::make_agent(a, "net dns\nnet ntp\nweb\n");
}

TEST(Agent, WalksTheExampleTableByteForByte) {
  Agent a;
  example_agent(a);
  const char* want[] = {
      ".1.1.1.1\ninteger\n1\n",   ".1.1.1.2\ninteger\n2\n",    ".1.1.2.1\nstring\nnet\n",
      ".1.1.2.2\nstring\nweb\n",  ".1.1.3.1\ninteger\n1\n",    ".1.1.3.2\ninteger\n0\n",
      ".2.1.1.1.1\ninteger\n1\n", ".2.1.1.1.2\ninteger\n1\n",  ".2.1.2.1.1\ninteger\n1\n",
      ".2.1.2.1.2\ninteger\n2\n", ".2.1.3.1.1\nstring\ndns\n", ".2.1.3.1.2\nstring\nntp\n",
      ".2.1.4.1.1\ninteger\n2\n", ".2.1.4.1.2\ninteger\n1\n",
  };
  std::string oid = B;
  for (const char* w : want) {
    const std::string got = ask(a, true, oid);
    ASSERT_EQ(got, B + w) << "getnext of " << oid;
    oid = got.substr(0, got.find('\n'));
  }
  EXPECT_EQ(ask(a, true, oid), "NONE\n") << "getnext of " << oid;
  EXPECT_EQ(fake::starts(), (std::vector<std::string>{"net", "web", "net/dns", "net/ntp"}));
}

TEST(Agent, AnswersGetWithTheObjectAsked) {
  Agent a;
  example_agent(a);
  struct Row {
    std::string oid;
    std::string want;
  };
  const Row rows[] = {
      {B + ".1.1.2.1", B + ".1.1.2.1\nstring\nnet\n"},
      {B + ".2.1.3.1.2", B + ".2.1.3.1.2\nstring\nntp\n"},
      {B + ".01.+1.2.1", B + ".1.1.2.1\nstring\nnet\n"},
      {B + ".1.1.3.2", B + ".1.1.3.2\ninteger\n0\n"},
      {B + ".2.1.4.1.1", B + ".2.1.4.1.1\ninteger\n2\n"},
      {B, "NONE\n"},
      {B + ".", "NONE\n"},
      {B + "1.1.2.1", "NONE\n"},
      {" " + B + ".1.1.2.1", "NONE\n"},
      {B + ".2.1.3.1.2.1", "NONE\n"},
      {B + ".1.1.2.1.0", "NONE\n"},
      {B + ".1.1.2", "NONE\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(ask(a, false, r.oid), r.want) << r.oid;
  // getnext before, at and outside the base
  EXPECT_EQ(ask(a, true, B + "."), B + ".1.1.1.1\ninteger\n1\n");
  EXPECT_EQ(ask(a, true, ".1.3.6.1.4.1.61492.4.2.1"), "NONE\n");
  EXPECT_EQ(ask(a, true, B + "3"), "NONE\n");
  EXPECT_EQ(ask(a, true, B + ".1.1.1.1.0.0"), B + ".1.1.1.2\ninteger\n2\n");
  EXPECT_EQ(ask(a, true, B + ".2.1.4.1.2.0"), "NONE\n");
}

TEST(PrintValue, WritesTheTypeWordAndValueWithNamesCutTo255Bytes) {
  const std::string name = "a b\tc";
  const std::string long_name(300, 'x');
  // An e-acute (2 bytes) across byte 255 goes whole.
  const std::string utf8_name = std::string(254, 'x') + "\xc3\xa9" + "tail";
  Status st{-7, true, false, 0};
  struct Row {
    Found f;
    std::string want;
  };
  const Row rows[] = {
      {{-5, nullptr, nullptr, {}}, "integer\n-5\n"},
      {{INT32_MIN, nullptr, nullptr, {}}, "integer\n-2147483648\n"},
      {{0, nullptr, &st, {}}, "integer\n-7\n"},
      {{0, &name, nullptr, {}}, "string\na b\tc\n"},
      {{0, &long_name, nullptr, {}}, "string\n" + std::string(255, 'x') + "\n"},
      {{0, &utf8_name, nullptr, {}}, "string\n" + std::string(254, 'x') + "\n"},
  };
  for (const Row& r : rows) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    print_value(r.f, out);
    fclose(out);
    EXPECT_EQ(std::string(buf, len), r.want) << r.want;
    free(buf);
  }
}

// A due reload starts its lister at a quiet moment (neither a request nor an
// answer for kQuietMs), at a walk start, or once kReloadLateMs late; its rows
// go in only at a quiet moment, or at a walk start once kReloadLateMs late.
TEST(ReloadStep, SwapsOnlyWhereNoWalkIsUnderWay) {
  struct Step {
    int64_t at;            // ms after the start-up load
    int64_t since_active;  // ms since the last request or answer then
    bool walk_start;
    int runs;
    const char* first;  // section 1's name afterwards
    const char* why;
  };
  const int64_t due = kReloadIntervalMs;
  const int64_t due2 = 2 * due + 1500;  // the interval after the reload that began at due + 1500
  const Step quiet[] = {
      {due, 1000, false, 1, "net", "not due yet"},
      {due + 1, 1, false, 1, "net", "due, but a request came 1 ms ago"},
      {due + 500, 999, false, 1, "net", "not quiet yet"},
      {due + 1500, 1000, false, 2, "net", "quiet for 1 s: the lister starts"},
      {due + 1600, 1, false, 2, "net", "it has ended, but an answer was just written"},
      {due + 1700, 1, true, 2, "net", "a walk start less than 60 s late keeps the rows"},
      {due + 2600, 1000, false, 2, "new", "quiet: the new rows"},
      {due2, 1, true, 2, "new", "not due again yet"},
      {due2 + 1, 1, true, 3, "new", "a walk starts: the lister starts"},
      {due2 + 2, 1, true, 3, "new", "the next walk start, not late: the rows stay"},
      {due2 + 60001, 1, false, 3, "new", "60 s late, inside a walk: the rows stay"},
      {due2 + 60002, 1, true, 3, "net", "a walk start once 60 s late: the new rows"},
  };
  const Step busy[] = {
      {due + 60000, 1, false, 1, "net", "requests every millisecond"},
      {due + 60001, 1, false, 2, "net", "more than 60 s late: the lister starts all the same"},
      {due + 60002, 1, false, 2, "net", "its rows wait for a walk start"},
      {due + 60003, 1, true, 2, "new", "and go in at one"},
  };
  for (const auto& steps : {std::span<const Step>(quiet), std::span<const Step>(busy)}) {
    Agent a;
    example_agent(a);
    const int64_t t0 = fake::now;
    for (const Step& s : steps) {
      fake::listing = fake::lister_runs < 2 ? "new\n" : "net dns\nnet ntp\nweb\n";
      fake::now = t0 + s.at;
      tend(a.prober, a.table, -1, fake::now);
      a.last_active_ms = fake::now - s.since_active;
      reload_step(a, s.walk_start);
      EXPECT_EQ(fake::lister_runs, s.runs) << s.why;
      EXPECT_EQ(a.table.rows.empty() ? "" : a.table.rows[0].name, s.first) << s.why;
    }
  }
}

TEST(StartsWalk, OnlyBeforeTheFirstObject) {
  struct Row {
    std::string oid;
    bool want;
  };
  const Row rows[] = {
      {B, true},          {B + ".1", true},     {B + ".0.7", true},      {B + ".1.0.9", true},
      {B + ".1.1", true}, {B + ".1.1.0", true}, {B + ".1.1.1", false},   {B + ".1.1.2.1", false},
      {B + ".2", false},  {B + ".1.2", false},  {".1.3.6.1.4.1", false}, {B + "9", false},
  };
  for (const Row& r : rows) EXPECT_EQ(starts_walk((r.oid + "\n").c_str()), r.want) << r.oid;
}

TEST(ReloadStep, AFailedLoadEmptiesTheTableAndStillCountsAsAReload) {
  Agent a;
  example_agent(a);
  const int64_t t0 = fake::now;
  fake::now = t0 + 700000;
  fake::lister_status = 1;
  reload_step(a, true);
  tend(a.prober, a.table, -1, fake::now);
  reload_step(a, true);
  EXPECT_EQ(a.last_reload_ms, t0 + 700000);
  EXPECT_EQ(ask(a, true, B), "NONE\n");
  fake::lister_status = 0;
  fake::now = t0 + 1300000;
  reload_step(a, true);
  EXPECT_EQ(fake::lister_runs, 2) << "no new load within the interval";
  fake::now = t0 + 1300001;
  reload_step(a, true);
  tend(a.prober, a.table, -1, fake::now);
  reload_step(a, true);
  EXPECT_EQ(ask(a, true, B), B + ".1.1.1.1\ninteger\n1\n");
}

TEST(RunAgent, LoadsOnceAtStartAndAnswersFromADescriptor) {
  fake::reset();
  Agent a;
  std::string answers;
  EXPECT_EQ(
      fake::run_on(a, "net dns\nnet ntp\nweb\n",
                   "PING\ngetnext\n" + B + ".1.1.2.1\nset\n" + B + ".1.1.2.1\nstring x\n\nget\n",
                   answers),
      1)
      << "input ends after get";
  EXPECT_EQ(answers, "PONG\n" + B + ".1.1.2.2\nstring\nweb\nnot-writable\n");
  EXPECT_EQ(fake::lister_runs, 1) << "the first request runs no lister";
}

// When the listers of a run began, in order, the start-up load's first.
std::vector<int64_t> lister_starts() {
  std::vector<int64_t> out;
  for (const auto& [pid, c] : fake::children) {
    if (c.lister) out.push_back(c.started_ms);
  }
  return out;
}

// With no request at all, the lister starts as soon as the interval has
// passed (the agent has been quiet all along) and its rows go in at once.
TEST(RunAgent, AnIdleAgentReloadsEveryIntervalOnItsOwn) {
  fake::reset();
  fake::lister_ms = 100;
  Agent a;
  const int64_t t0 = fake::now;
  std::string answers;
  const int64_t input_at = t0 + 2 * kReloadIntervalMs + kReloadIntervalMs / 2;
  EXPECT_EQ(fake::run_on(a, "net\n", "", answers, input_at), 0);
  const std::vector<int64_t> starts = lister_starts();
  ASSERT_EQ(starts.size(), 3u) << "the start-up load and one reload each interval";
  for (size_t i = 1; i < starts.size(); ++i) {
    const int64_t due = starts[i - 1] + kReloadIntervalMs;
    EXPECT_GT(starts[i], due) << "reload " << i;
    EXPECT_LE(starts[i], due + kQuietMs) << "reload " << i << " came late";
  }
}

// Input that ends while a reload's lister runs: the lister is killed and
// reaped with the probes, not left running. (Every lister here hangs: the
// start-up one is killed at its bound, and its failed load counts as a load.)
TEST(RunAgent, EndOfInputDuringAReloadEndsTheLister) {
  fake::reset();
  fake::lister_ms = fake::kForever;
  Agent a;
  const int64_t t0 = fake::now;
  std::string answers;
  EXPECT_EQ(fake::run_on(a, "net\n", "", answers, t0 + kReloadIntervalMs + kQuietMs), 0);
  ASSERT_EQ(lister_starts().size(), 2u) << "the reload's lister ran when the input ended";
  for (const auto& [pid, c] : fake::children) {
    EXPECT_TRUE(c.killed && c.reaped) << c.key << " started at " << c.started_ms - t0;
  }
}

// Ages count from the end of the last probe, on the agent's clock; a cell
// never probed is stale at any reading, also one just after boot.
TEST(StatusAge, RenewsOnlyWhenOlderThan30000MsAfterTheLastProbeEnded) {
  fake::reset();
  fake::now = 20000;  // 20 s after boot
  fake::probe_ms = 2000;
  Agent a;
  fake::make_agent(a, "net\n");
  struct Step {
    int64_t at;
    size_t probes;
    const char* why;
  };
  const Step steps[] = {
      {20000, 1, "never probed, 20 s after boot"},  // the probe ends at 22000
      {52000, 1, "exactly 30000 ms after the probe ended"},
      {52001, 2, "one millisecond more"},  // ends at 54001
      {84001, 2, "30000 past the stamp"},
      {84002, 3, "past it by more than 30000"},
  };
  for (const Step& s : steps) {
    fake::now = s.at;
    ask(a, false, B + ".1.1.3.1");
    EXPECT_EQ(fake::starts().size(), s.probes) << s.why;
  }
}

TEST(StatusAge, AFailedProbeIsServedFor30000MsAndAReloadStartsAfresh) {
  fake::reset();
  fake::fake_status = {{"net", -1}};
  Agent a;
  fake::make_agent(a, "net\n");
  EXPECT_EQ(ask(a, false, B + ".1.1.3.1"), B + ".1.1.3.1\ninteger\n-1\n");
  fake::fake_status = {{"net", 2}};
  fake::now += 1000;
  EXPECT_EQ(ask(a, false, B + ".1.1.3.1"), B + ".1.1.3.1\ninteger\n-1\n");
  load_tables(a);
  EXPECT_EQ(ask(a, false, B + ".1.1.3.1"), B + ".1.1.3.1\ninteger\n2\n") << "probed at once";
}

}  // namespace
}  // namespace status_agent
