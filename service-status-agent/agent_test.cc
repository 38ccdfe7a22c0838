#include "agent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.h"
#include "loader.h"
#include "test_support.h"

namespace status_agent {
namespace {

using namespace testing;

const std::string B = kBaseOid;

// The example: section 1 "net" with services dns and ntp, section 2 "web" without.
int lister_runs = 0;
int lister_result = 0;
int example_lister(std::string& text) {
  ++lister_runs;
  text = "net dns\nnet ntp\nweb\n";
  return lister_result;
}

Agent example_agent() {
  reset_fakes();
  fake_status = {{"net", 1}, {"web", 0}, {"net/dns", 2}, {"net/ntp", 1}};
  lister_runs = 0;
  lister_result = 0;
  Agent a;
  a.table = fake_table();
  a.run_lister = example_lister;
  reload_tables(a);
  return a;
}

// The answer to one get or getnext, "NONE" when there is none.
std::string ask(Agent& a, bool next, const std::string& oid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  const bool ok = answer_request(a, next, (oid + "\n").c_str(), out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return ok ? s : "NONE\n";
}

TEST(Agent, WalksTheExampleTableByteForByte) {
  Agent a = example_agent();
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
  EXPECT_EQ(probes, (std::vector<std::string>{"net", "web", "net/dns", "net/ntp"}));
}

TEST(Agent, AnswersGetWithTheObjectAsked) {
  Agent a = example_agent();
  struct Row {
    std::string oid;
    std::string want;
  };
  const Row rows[] = {
      {B + ".1.1.2.1", B + ".1.1.2.1\nstring\nnet\n"},
      {B + ".2.1.3.1.2", B + ".2.1.3.1.2\nstring\nntp\n"},
      {B + ".01.+1.2.1", B + ".1.1.2.1\nstring\nnet\n"},
      {B + ".1.1.3.2", B + ".1.1.3.2\ninteger\n0\n"},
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

TEST(PrintValue, WritesTheTypeWordAndValueOfEachKind) {
  struct Row {
    CellKind kind;
    uint64_t value;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {CellKind::Integer, static_cast<uint64_t>(-5), "", "integer\n-5\n"},
      {CellKind::Integer, 0x80000000u, "", "integer\n-2147483648\n"},
      {CellKind::Int, 7, "", "integer\n7\n"},
      {CellKind::Counter, 0xFFFFFFFFu, "", "counter\n4294967295\n"},
      {CellKind::Counter64, 0xFFFFFFFFFFFFFFFFu, "", "counter64\n18446744073709551615\n"},
      {CellKind::String, 0, "a b\tc", "string\na b\tc\n"},
  };
  for (const Row& r : rows) {
    Cell c;
    c.kind = r.kind;
    c.value = r.value;
    c.text = r.text;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    print_value(c, out);
    fclose(out);
    EXPECT_EQ(std::string(buf, len), r.want) << static_cast<int>(r.kind);
    free(buf);
  }
}

TEST(ReloadCheck, ReloadsOnlyMoreThan600000MsAfterTheLastReload) {
  Agent a = example_agent();  // one load at start; last_reload_ms stays 0
  struct Step {
    int64_t at;
    int runs;
    const char* why;
  };
  const Step steps[] = {
      {600000, 1, "exactly the interval after 0"},
      {600001, 2, "one millisecond more"},
      {1200001, 2, "exactly the interval after the reload"},
      {1200002, 3, "one millisecond more"},
      {5, 3, "clock set back"},
      {1800002, 3, "the interval after the last reload"},
      {1800003, 4, "past it"},
  };
  for (const Step& s : steps) {
    fake_now = s.at;
    reload_check(a);
    EXPECT_EQ(lister_runs, s.runs) << s.why << " at " << s.at;
  }
}

TEST(ReloadCheck, AFailedLoadEmptiesTheTableAndStillCountsAsAReload) {
  Agent a = example_agent();
  fake_now = 700000;
  lister_result = 1;
  reload_check(a);
  EXPECT_EQ(a.last_reload_ms, 700000);
  EXPECT_EQ(ask(a, true, B), "NONE\n");
  lister_result = 0;
  fake_now = 1300000;
  reload_check(a);
  EXPECT_EQ(lister_runs, 2) << "no new load within the interval";
  fake_now = 1300001;
  reload_check(a);
  EXPECT_EQ(ask(a, true, B), B + ".1.1.1.1\ninteger\n1\n");
}

TEST(RunAgent, LoadsAtStartAndAgainAtTheFirstCommandLine) {
  Agent a = example_agent();
  lister_runs = 0;
  fake_now = 600001;
  std::string input = "PING\ngetnext\n" + B + ".1.1.2.1\nset\n" + B + ".1.1.2.1\nstring x\n\nget\n";
  FILE* in = fmemopen(input.data(), input.size(), "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  EXPECT_EQ(run_agent(a, in, out), 1) << "input ends after get";
  fclose(out);
  fclose(in);
  EXPECT_EQ(std::string(buf, len), "PONG\n" + B + ".1.1.2.2\nstring\nweb\nnot-writable\n");
  free(buf);
  EXPECT_EQ(lister_runs, 2);
}

TEST(Clock, CountsMillisecondsIn64Bits) {
  EXPECT_EQ(ms_from_timeval(0, 999), 0);
  EXPECT_EQ(ms_from_timeval(1, 999999), 1999);
  EXPECT_EQ(ms_from_timeval(2147483648LL, 0), 2147483648000LL) << "past 2038";
  EXPECT_EQ(ms_from_timeval(4102444800LL, 123456), 4102444800123LL);
  EXPECT_GT(now_ms(), 1'600'000'000'000LL);
}

}  // namespace
}  // namespace status_agent
