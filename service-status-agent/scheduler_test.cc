/*
 * Tests the scheduler through an Agent whose children, clock and input are fakes shared as globals
 * in the fake namespace, so each agent test starts with fake::reset() and then sets probe lengths,
 * statuses and sleepers. A test builds an agent from a section listing, asks requests, and checks
 * the answers, the order of probe starts, the most probes running at once and the kill times.
 * brief() turns an answer into "suffix value", and idle_until() drives tend() between requests.
 */
#include "service-status-agent/scheduler.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "service-status-agent/agent.h"
#include "service-status-agent/fake_children.h"
#include "service-status-agent/probe.h"
#include "service-status-agent/test_agent.h"

namespace status_agent {
namespace {

using fake::ask;

const std::string B = kBaseOid;

// One section "s" with `n` services a1..an.
std::string listing_of(int n) {
  std::string text;
  // Each line is a section and a service: listing_of(2) gives "s a1\ns a2\n".
  for (int i = 1; i <= n; ++i) text += "s a" + std::to_string(i) + "\n";
  return text;
}

// The expected order of probe starts; keys("s", 1, 3) is {"s", "s/a1", "s/a2", "s/a3"}.
std::vector<std::string> keys(const std::string& first, int from, int to) {
  std::vector<std::string> out = {first};
  for (int i = from; i <= to; ++i) out.push_back("s/a" + std::to_string(i));
  return out;
}

// "OID VALUE" of an answer, or "NONE".
std::string brief(const std::string& answer) {
  // An answer is three newline-ended lines: the OID, a middle line, then the value. brief() strips
  // the base OID B and drops the middle line, so B + ".1.1.3.1\nX\n0\n" becomes ".1.1.3.1 0".
  if (answer == "NONE\n") return "NONE";
  const size_t oid_end = answer.find('\n');
  const size_t value = answer.find('\n', oid_end + 1) + 1;
  return answer.substr(B.size(), oid_end - B.size()) + " " +
         answer.substr(value, answer.size() - value - 1);
}

// Tends the agent's children between requests until the fake input arrives.
void idle_until(Agent& a, int64_t input_at) {
  fake::input_at_ms = input_at;
  // tend() returns true only once the fake input descriptor polls readable, so children keep being
  // reaped, killed and admitted until then.
  while (!tend(a.sched, a.table, fake::kInputFd)) {
  }
  fake::input_at_ms = -1;
}

void add_sleepers(int n) {
  // Probes of these keys do not count as wanting a CPU, so only kMaxProbes limits how many run.
  fake::sleepers.insert("s");
  for (int i = 1; i <= n; ++i) fake::sleepers.insert("s/a" + std::to_string(i));
}

TEST(ReadAhead, AWalkProbesEachStaleCellOnceInOrderAtMost16AtATime) {
  fake::reset();
  fake::probe_ms = 100;
  fake::fake_status = {{"s/a7", 1}};
  add_sleepers(30);
  Agent a;
  fake::make_agent(a, listing_of(30), 16);

  EXPECT_EQ(brief(ask(a, true, B + ".1.1.2.1")), ".1.1.3.1 0");
  std::string oid = B + ".1.1.3.1";
  int answers = 0;
  for (;;) {
    const int64_t before = fake::now;
    const std::string got = brief(ask(a, true, oid));
    if (got == "NONE") break;
    // Read-ahead has already started the later cells' probes, so no getnext waits longer than one
    // 100 ms probe.
    EXPECT_LE(fake::now - before, 100) << "getnext of " << oid << " waited beyond one probe";
    oid = B + got.substr(0, got.find(' '));
    if (got.rfind(".2.1.4.1.7 ", 0) == 0) {
      EXPECT_EQ(got, ".2.1.4.1.7 1");
    }
    ++answers;
  }
  // The walk gives four answers for each of the 30 services before NONE.
  EXPECT_EQ(answers, 4 * 30);
  EXPECT_EQ(fake::starts(), keys("s", 1, 30)) << "each stale cell once, in walk order";
  // With 16 CPUs and only sleeping probes, the kMaxProbes cap is what binds.
  EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes));
}

TEST(ReadAhead, IsAdmittedOnlyWhileFewerProbesWantACpuThanThereAreCpus) {
  struct Row {
    int cpus;
    size_t most_running;
    std::vector<std::string> started_during_wait;
  };
  // Each probe burns a CPU, so at most `cpus` probes run at once. With 2 CPUs, "s" and "s/a1"
  // start during the first request.
  const Row rows[] = {
      {1, 1, {"s"}},
      {2, 2, {"s", "s/a1"}},
      {3, 3, {"s", "s/a1", "s/a2"}},
  };
  for (const Row& r : rows) {
    fake::reset();
    fake::probe_ms = 300;  // every probe burns a CPU
    Agent a;
    fake::make_agent(a, listing_of(4), r.cpus);
    ask(a, true, B + ".1.1.2.1");
    EXPECT_EQ(fake::starts(), r.started_during_wait) << r.cpus << " CPUs";
    EXPECT_EQ(fake::most_running, r.most_running) << r.cpus << " CPUs";
    // Between requests read-ahead goes on at the same pace.
    idle_until(a, fake::now + 2000);
    // Between requests admit() looks again every kAdmitTickMs and starts the remaining cells,
    // still no more than `cpus` at a time.
    EXPECT_EQ(fake::starts(), keys("s", 1, 4)) << r.cpus << " CPUs";
    EXPECT_EQ(fake::most_running, r.most_running) << r.cpus << " CPUs";
  }

  // Probes that sleep do not hold it back.
  fake::reset();
  fake::probe_ms = 300;
  add_sleepers(20);
  Agent a;
  fake::make_agent(a, listing_of(20), 1);
  ask(a, true, B + ".1.1.2.1");
  // With one CPU but sleeping probes the busy count stays 0, so 16 start.
  EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes));
}

TEST(UsableCpus, FollowsTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Pins the process to the first CPU of its current affinity, then restores the saved set so
  // later tests see every CPU again.
  for (size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cpus(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cpus(), CPU_COUNT(&saved));
}

// Every probe past its bound is killed at once, also when the loop wakes
// late (a busy machine) and finds deadlines already passed: those are
// tended now, never taken for "no timeout".
TEST(Bounds, ProbesPastTheirBoundAreKilledEvenWhenTheLoopWakesLate) {
  fake::reset();
  fake::probe_ms = fake::kForever;  // every probe hangs
  fake::late_ms = 3000;
  add_sleepers(8);
  Agent a;
  fake::make_agent(a, listing_of(8), 1);
  const int64_t t0 = fake::now;
  // Value 2 marks a cell whose probe overran its bound.
  EXPECT_EQ(brief(ask(a, true, B + ".1.1.2.1")), ".1.1.3.1 2");
  // Even a loop that wakes 3000 ms late must kill within the bound plus that lateness, since
  // timeout_ms gives 0 for a passed deadline.
  EXPECT_LE(fake::killed_at["s"], t0 + kProbeBoundMs + fake::late_ms);
  idle_until(a, fake::now + 60000);
  EXPECT_EQ(fake::starts(), keys("s", 1, 8));
  for (const auto& [pid, child] : fake::children) {
    EXPECT_TRUE(child.killed && child.reaped) << child.key;
    EXPECT_LE(fake::killed_at[child.key], child.started_ms + kProbeBoundMs + fake::late_ms)
        << child.key << " outlived its bound";
  }
}

TEST(Bounds, ABackgroundProbeIsKilledAtItsBoundWhileTheAgentWaitsForInput) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}};
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");  // overran
  fake::now += 31000;
  const int64_t t0 = fake::now;
  // The cell is known to be hung, so renew() starts a background probe and returns without
  // advancing the clock.
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2") << "hung: answered at once";
  EXPECT_EQ(fake::now, t0);
  idle_until(a, t0 + 60000);
  // While idle_until() waits for input, tend() kills that background probe exactly at its
  // deadline.
  EXPECT_EQ(fake::killed_at["s/a1"], t0 + kProbeBoundMs);
  EXPECT_EQ(fake::running(), 0u);
}

TEST(HungCell, ReadsTwoAtOnceAndIsProbedInTheBackground) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}};
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  int64_t t0 = fake::now;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");
  // No earlier probe overran, so this first probe is waited for until it is killed.
  EXPECT_EQ(fake::now, t0 + kProbeBoundMs) << "the first probe is waited for to its bound";

  // 31 s later it reads 2 at once; the service has recovered meanwhile.
  fake::now += 31000;
  t0 = fake::now;
  fake::duration = {{"s/a1", 100}};
  fake::fake_status = {{"s/a1", 1}};
  fake::log.clear();
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");
  EXPECT_EQ(fake::now, t0);
  // The log was cleared, so the only start listed is the background probe.
  EXPECT_EQ(fake::starts(), std::vector<std::string>{"s/a1"});
  // Its end is stored between requests, and the next request reads it.
  idle_until(a, t0 + 500);
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 1");
  EXPECT_EQ(fake::starts().size(), 1u);

  // A walk does not wait for a known-hung cell either.
  fake::duration = {{"s/a1", fake::kForever}};
  fake::now += 31000;
  ask(a, false, B + ".2.1.4.1.1");  // overruns again
  fake::now += 31000;
  t0 = fake::now;
  // A getnext landing on the hung cell also answers its old 2 at once.
  EXPECT_EQ(brief(ask(a, true, B + ".2.1.3.1.2")), ".2.1.4.1.1 2");
  EXPECT_EQ(fake::now, t0);
}

// Read-ahead off: every probe runs inside the request that needs it, one at
// a time, a hung cell's too.
TEST(OneAtATime, EveryProbeRunsInsideItsRequest) {
  fake::reset();
  fake::probe_ms = 100;
  fake::duration = {{"s/a1", fake::kForever}};
  add_sleepers(4);
  Agent a;
  fake::make_agent(a, listing_of(4), 16);
  // With read-ahead off, renew() waits even for a hung cell, and no probe is admitted in the
  // background.
  a.sched.read_ahead = false;
  ask(a, true, B + ".1.1.2.1");
  idle_until(a, fake::now + 1000);
  EXPECT_EQ(fake::starts(), std::vector<std::string>{"s"});
  ask(a, false, B + ".2.1.4.1.1");  // overruns
  fake::now += 31000;
  const int64_t t0 = fake::now;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");
  EXPECT_EQ(fake::now, t0 + kProbeBoundMs) << "a hung cell is waited for too";
  EXPECT_EQ(fake::most_running, 1u);
}

TEST(Reload, KillsEveryProbeAndEndsReadAhead) {
  fake::reset();
  fake::probe_ms = 1000;
  fake::duration = {{"s", 100}};
  add_sleepers(20);
  Agent a;
  fake::make_agent(a, listing_of(20), 16);
  ask(a, true, B + ".1.1.2.1");
  const size_t running = fake::running();
  EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes));
  // The probe of "s" took 100 ms and ended, leaving 15 running.
  EXPECT_EQ(running, static_cast<size_t>(kMaxProbes - 1)) << "all but the answered one";

  fake::log.clear();
  fake::now = a.last_reload_ms + kReloadIntervalMs + 1;
  // The reload reruns the lister and kills every running probe. The generation moves on, so their
  // ends are not stored.
  reload_check(a);
  EXPECT_EQ(fake::lister_runs, 2);
  EXPECT_EQ(fake::log.size(), running);
  for (const std::string& e : fake::log) EXPECT_EQ(e.rfind("kill ", 0), 0u) << e;
  idle_until(a, fake::now + 10000);
  EXPECT_EQ(fake::running(), 0u) << "every child reaped";
  EXPECT_TRUE(fake::starts().empty()) << "read-ahead does not survive the reload";
  // The fresh rows are probed anew and read 0.
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 0") << "the new rows probe again";
}

TEST(EndOfInput, KillsAndReapsEveryChild) {
  fake::reset();
  fake::probe_ms = 100;
  fake::duration = {{"s/a5", fake::kForever}};
  add_sleepers(20);
  Agent a;
  std::string answers;
  // end_children() kills the hung s/a5 probe and reaps every child within kEndReapMs.
  EXPECT_EQ(fake::run_on(a, listing_of(20), "getnext\n" + B + ".1.1.2.1\n", answers), 0);
  EXPECT_GT(fake::starts().size(), 1u);
  EXPECT_EQ(fake::running(), 0u) << "every child reaped";
  EXPECT_EQ(fake::killed_at.count("s/a5"), 1u);
}

TEST(ProbeFailures, NoProcessOrNoWaitReadsMinusOne) {
  fake::reset();
  fake::fake_status = {{"s/a1", -1}};  // cannot be started
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 -1");
  // When reap fails it returns -1, and collect() stores status -1 for that probe.
  fake::reap_fails = true;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.2")), ".2.1.4.1.2 -1");
  EXPECT_EQ(fake::running(), 0u);
}

}  // namespace
}  // namespace status_agent
