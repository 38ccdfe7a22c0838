#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent.h"
#include "loader.h"
#include "test_support.h"

namespace status_agent {
namespace {

using namespace testing;

// A stand-in for the children: each probe of a key runs for duration[key] ms
// of the fake clock (probe_ms by default, -1: never ends) while it is not
// stopped, and exits as fake_status[key] asks (-1: cannot be started).
struct FakeChild {
  std::string key;
  bool read_ahead = false;
  int64_t end_ms = 0;
  int64_t left_ms = -1;  // while stopped: what was left to run
  bool killed = false;
  bool reaped = false;
};
constexpr int kInputFd = 7;  // the agent's input, readable from input_at_ms on
constexpr pid_t kFirstPid = 100;
constexpr int kPidfdOffset = 1000;
std::map<pid_t, FakeChild> children;
std::map<std::string, int64_t> duration;
std::vector<std::string> log;  // "start KEY", "ahead KEY", "stop KEY", "cont KEY", "kill KEY"
int64_t input_at_ms = -1;
size_t most_running = 0;

size_t running_now() {
  return static_cast<size_t>(std::count_if(children.begin(), children.end(),
                                           [](const auto& c) { return !c.second.reaped; }));
}

bool ended(const FakeChild& c) { return c.killed || (c.left_ms < 0 && fake_now >= c.end_ms); }

pid_t fake_start(ProbeArgs args, int nice, int& pidfd) {
  const bool read_ahead = nice != 0;
  std::string key = args.section;
  if (args.service != nullptr) key += "/" + std::string(args.service);
  if (fake_status.count(key) != 0 && fake_status[key] == -1) return -1;
  const pid_t pid = kFirstPid + static_cast<pid_t>(children.size());
  const int64_t d = duration.count(key) != 0 ? duration[key] : probe_ms;
  children[pid] = {key, read_ahead, d < 0 ? INT64_MAX : fake_now + d, -1, false, false};
  log.push_back((read_ahead ? "ahead " : "start ") + key);
  most_running = std::max(most_running, running_now());
  pidfd = pid + kPidfdOffset;
  return pid;
}

int fake_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  int64_t wake = timeout_ms < 0 ? INT64_MAX : fake_now + timeout_ms;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].fd == kInputFd && input_at_ms >= 0) wake = std::min(wake, input_at_ms);
    auto it = children.find(fds[i].fd - kPidfdOffset);
    if (it != children.end() && it->second.left_ms < 0) wake = std::min(wake, it->second.end_ms);
  }
  if (wake == INT64_MAX) {
    ADD_FAILURE() << "poll would wait forever";
    return -1;
  }
  fake_now = std::max(fake_now, wake);
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    auto it = children.find(fds[i].fd - kPidfdOffset);
    const bool in = fds[i].fd == kInputFd && input_at_ms >= 0 && fake_now >= input_at_ms;
    if (in || (it != children.end() && ended(it->second))) {
      fds[i].revents = POLLIN;
      ++ready;
    }
  }
  return ready;
}

int exit_code(const std::string& key) {
  const int32_t v = fake_status.count(key) != 0 ? fake_status[key] : 0;
  return v == 1 ? 0 : v == 0 ? 1 : 3;
}

int fake_reap(pid_t pid, int& status) {
  FakeChild& c = children.at(pid);
  if (c.reaped) return -1;
  if (!ended(c)) return 0;
  c.reaped = true;
  status = c.killed ? SIGKILL : exit_code(c.key) << 8;
  return 1;
}

void fake_signal(pid_t pid, int sig) {
  FakeChild& c = children.at(pid);
  if (sig == SIGSTOP && c.left_ms < 0) {
    c.left_ms = c.end_ms == INT64_MAX ? INT64_MAX : c.end_ms - fake_now;
    log.push_back("stop " + c.key);
  } else if (sig == SIGCONT && c.left_ms >= 0) {
    c.end_ms = c.left_ms == INT64_MAX ? INT64_MAX : fake_now + c.left_ms;
    c.left_ms = -1;
    log.push_back("cont " + c.key);
  }
}

int fake_kill(pid_t pid) {
  FakeChild& c = children.at(pid);
  c.killed = true;
  c.reaped = true;
  log.push_back("kill " + c.key);
  return SIGKILL;
}

size_t no_pending() { return 0; }
// Probes of keys in `sleepers` only sleep; the others want a CPU.
std::vector<std::string> sleepers;
bool fake_busy(pid_t pid) {
  const FakeChild& c = children.at(pid);
  return std::find(sleepers.begin(), sleepers.end(), c.key) == sleepers.end();
}

struct Fixture {
  ProbeScheduler sched;
  Agent agent;
};

// An agent on `listing` with the fake children; spare_cpus other probes may
// run while a request waits.
void setup(Fixture& f, const std::string& listing, int spare_cpus) {
  reset_fakes();
  children.clear();
  duration.clear();
  log.clear();
  input_at_ms = -1;
  most_running = 0;
  sleepers.clear();
  f.sched.ops = {fake_start, fake_poll,  fake_reap, fake_signal,
                 fake_kill,  no_pending, fake_busy, fake_clock};
  f.sched.spare_cpus = spare_cpus;
  f.sched.read_ahead_nice = kReadAheadNice;  // tells read-ahead apart in the log
  f.agent.table = fake_table();
  f.agent.table.scheduler = &f.sched;
  static std::string text;
  text = listing;
  f.agent.run_lister = [](std::string& out) {
    out = text;
    return 0;
  };
  reload_tables(f.agent);
}

const std::string B = kBaseOid;

// The answer to one get or getnext of B + oid: "OID VALUE", or "NONE".
std::string ask(Agent& a, bool next, const std::string& oid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  const bool ok = answer_request(a, next, (B + oid + "\n").c_str(), out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  if (!ok) return "NONE";
  const size_t oid_end = s.find('\n');
  const size_t value_start = s.find('\n', oid_end + 1) + 1;
  return s.substr(B.size(), oid_end - B.size()) + " " +
         s.substr(value_start, s.size() - value_start - 1);
}

// One section "s" with `n` services a1..an.
std::string listing_of(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "s a" + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> starts() {
  std::vector<std::string> out;
  for (const std::string& e : log) {
    if (e.rfind("start ", 0) == 0 || e.rfind("ahead ", 0) == 0) out.push_back(e);
  }
  return out;
}

TEST(ReadAhead, AWalkProbesEachStaleCellOnceInOrderAtMost16AtATime) {
  Fixture f;
  setup(f, listing_of(30), 1);
  probe_ms = 100;
  fake_status = {{"s/a7", 1}};

  const std::string first = ask(f.agent, true, ".1.1.2.1");
  EXPECT_EQ(first, ".1.1.3.1 0");
  // The answered cell at normal priority, then the next 15 stale ones as read-ahead.
  std::vector<std::string> want = {"start s"};
  for (int i = 1; i <= 15; ++i) want.push_back("ahead s/a" + std::to_string(i));
  std::vector<std::string> got = starts();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 16), want);

  // The rest of the walk: no cell is probed twice, none waits a probe's
  // time beyond its own, and never more than 16 run.
  std::string oid = ".1.1.3.1";
  int answers = 0;
  for (;;) {
    const int64_t before = fake_now;
    const std::string a = ask(f.agent, true, oid);
    if (a == "NONE") break;
    EXPECT_LE(fake_now - before, 100) << "getnext of " << oid;
    oid = a.substr(0, a.find(' '));
    if (oid == ".2.1.4.1.7") {
      EXPECT_EQ(a, ".2.1.4.1.7 1");
    }
    ++answers;
  }
  EXPECT_EQ(answers, 4 * 30);
  want = {"start s"};
  for (int i = 1; i <= 30; ++i) want.push_back("ahead s/a" + std::to_string(i));
  EXPECT_EQ(starts(), want);
  EXPECT_LE(most_running, static_cast<size_t>(kMaxProbes));
}

TEST(ReadAhead, ALookUpWaitsForTheCellsRunningProbeAndAGetStartsNothingElse) {
  Fixture f;
  setup(f, listing_of(4), 1);
  probe_ms = 100;
  duration = {{"s/a3", 400}};
  fake_status = {{"s/a3", 1}};

  // A get runs the one probe it needs.
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.2"), ".2.1.4.1.2 0");
  EXPECT_EQ(starts(), (std::vector<std::string>{"start s/a2"}));

  // Read-ahead starts s/a3; a get of it waits for that probe, starts no other.
  log.clear();
  fake_now += 10;
  ask(f.agent, true, ".1.1.2.1");
  EXPECT_EQ(starts(),
            (std::vector<std::string>{"start s", "ahead s/a1", "ahead s/a3", "ahead s/a4"}));
  const int64_t t0 = fake_now - 100;  // when they started
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.3"), ".2.1.4.1.3 1");
  EXPECT_GE(fake_now, t0 + 400);
  EXPECT_EQ(starts().size(), 4u);
}

TEST(ReadAhead, WhileARequestWaitsOtherProbesThatWantACpuAreStoppedAndNotTimed) {
  Fixture f;
  setup(f, "s a1\ns a2\n", 0);
  duration = {{"s", 1000}, {"s/a1", -1}, {"s/a2", 200}};
  sleepers = {"s/a2"};
  const int64_t t0 = fake_now;
  ask(f.agent, true, ".1.1.2.1");
  EXPECT_EQ(fake_now, t0 + 1000);
  // s/a1 burns a CPU: stopped once it has started up; s/a2 only sleeps.
  EXPECT_EQ(log, (std::vector<std::string>{"start s", "ahead s/a1", "ahead s/a2", "stop s/a1",
                                           "cont s/a1"}));
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.2"), ".2.1.4.1.2 0");
  EXPECT_EQ(fake_now, t0 + 1000) << "s/a2 ended during the wait";

  // s/a1 ran 50 ms of its 5 s before it was stopped: it is killed 4950 ms
  // after it was let go.
  log.clear();
  input_at_ms = t0 + 5900;
  wait_for_input(f.sched, f.agent.table, kInputFd);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(f.sched.running.size(), 1u);
  input_at_ms = t0 + 7000;
  wait_for_input(f.sched, f.agent.table, kInputFd);
  EXPECT_EQ(log, (std::vector<std::string>{"kill s/a1"}));
  EXPECT_EQ(fake_now, t0 + 5950) << "killed at its bound, and no child is left to tend";
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.1"), ".2.1.4.1.1 2");
  EXPECT_EQ(fake_now, t0 + 5950) << "answered from the cell";
}

TEST(ReadAhead, AKnownHungServiceReadsTwoAtOnceAndIsProbedInTheBackground) {
  Fixture f;
  setup(f, "s a1\ns a2\n", 1);
  duration = {{"s/a1", -1}};
  int64_t t0 = fake_now;
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.1"), ".2.1.4.1.1 2");
  EXPECT_EQ(fake_now, t0 + kProbeBoundMs) << "the first probe is waited for to its bound";

  // 31 s later it reads 2 at once; the service has recovered meanwhile.
  fake_now += 31000;
  t0 = fake_now;
  duration = {{"s/a1", 100}};
  fake_status = {{"s/a1", 1}};
  log.clear();
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.1"), ".2.1.4.1.1 2");
  EXPECT_EQ(fake_now, t0);
  EXPECT_EQ(log, (std::vector<std::string>{"ahead s/a1"}));
  // Its end is stored between requests, and the next request reads it.
  input_at_ms = t0 + 500;
  wait_for_input(f.sched, f.agent.table, kInputFd);
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.1"), ".2.1.4.1.1 1");
  EXPECT_EQ(starts().size(), 1u);

  // A walk does not wait for a known-hung cell either.
  duration = {{"s/a1", -1}};
  fake_now += 31000;
  ask(f.agent, false, ".2.1.4.1.1");  // overruns again
  fake_now += 31000;
  t0 = fake_now;
  EXPECT_EQ(ask(f.agent, true, ".2.1.3.1.2"), ".2.1.4.1.1 2");
  EXPECT_EQ(fake_now, t0);
}

TEST(ReadAhead, AReloadAndTheEndOfInputKillAndReapEveryRunningProbe) {
  Fixture f;
  setup(f, listing_of(20), 1);
  probe_ms = 100;
  duration = {{"s/a5", -1}};
  ask(f.agent, true, ".1.1.2.1");
  const size_t running = f.sched.running.size();
  EXPECT_EQ(running, static_cast<size_t>(kMaxProbes));

  log.clear();
  f.agent.last_reload_ms = 0;
  reload_check(f.agent);
  EXPECT_EQ(log.size(), running);
  EXPECT_TRUE(std::all_of(log.begin(), log.end(),
                          [](const std::string& e) { return e.rfind("kill ", 0) == 0; }));
  EXPECT_TRUE(f.sched.running.empty());
  EXPECT_EQ(running_now(), 0u);
  EXPECT_EQ(ask(f.agent, false, ".2.1.4.1.1"), ".2.1.4.1.1 0") << "the new rows probe again";

  // End of input right after a getnext that started read-ahead.
  const std::string input = "getnext\n" + B + ".1.1.2.1\n";
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  FILE* out = fopen("/dev/null", "w");
  log.clear();
  EXPECT_EQ(run_agent(f.agent, in, out), 0);
  fclose(in);
  fclose(out);
  EXPECT_TRUE(f.sched.running.empty());
  EXPECT_EQ(running_now(), 0u) << "every child reaped";
  EXPECT_NE(std::find(log.begin(), log.end(), "kill s/a5"), log.end());
}

}  // namespace
}  // namespace status_agent
