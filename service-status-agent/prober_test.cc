#include "service-status-agent/prober.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <csignal>
#include <string>
#include <vector>

#include "service-status-agent/agent.h"
#include "service-status-agent/test_agent.h"
#include "service-status-agent/test_fake_children.h"

namespace status_agent {
namespace {

using fake::ask;

const std::string B = kBaseOid;

// One section "s" with `n` services a1..an.
std::string listing_of(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "s a" + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> keys(const std::string& first, int from, int to) {
  std::vector<std::string> out = {first};
  for (int i = from; i <= to; ++i) out.push_back("s/a" + std::to_string(i));
  return out;
}

// "OID VALUE" of an answer, or "NONE".
std::string brief(const std::string& answer) {
  if (answer == "NONE\n") return "NONE";
  const size_t oid_end = answer.find('\n');
  const size_t value = answer.find('\n', oid_end + 1) + 1;
  return answer.substr(B.size(), oid_end - B.size()) + " " +
         answer.substr(value, answer.size() - value - 1);
}

// Tends the agent's children between requests until the fake input arrives.
void idle_until(Agent& a, int64_t input_at) {
  fake::input_at_ms = input_at;
  while (!tend(a.prober, a.table, fake::kInputFd, kNever)) {
  }
  fake::input_at_ms = -1;
}

void add_sleepers(int n) {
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
    EXPECT_LE(fake::now - before, 100) << "getnext of " << oid << " waited beyond one probe";
    oid = B + got.substr(0, got.find(' '));
    if (got.rfind(".2.1.4.1.7 ", 0) == 0) {
      EXPECT_EQ(got, ".2.1.4.1.7 1");
    }
    ++answers;
  }
  EXPECT_EQ(answers, 4 * 30);
  EXPECT_EQ(fake::starts(), keys("s", 1, 30)) << "each stale cell once, in walk order";
  EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes));
}

TEST(ReadAhead, IsAdmittedOnlyWhileFewerProbesWantACpuThanThereAreCpus) {
  struct Row {
    int cpus;
    size_t most_running;
    std::vector<std::string> started_during_wait;
  };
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
    EXPECT_EQ(fake::starts(), keys("s", 1, 4)) << r.cpus << " CPUs";
    EXPECT_EQ(fake::most_running, r.most_running) << r.cpus << " CPUs";
  }

  // Probes that sleep do not hold it back.
  fake::reset();
  fake::probe_ms = 3000;
  add_sleepers(20);
  Agent a;
  fake::make_agent(a, listing_of(20), 1);
  ask(a, true, B + ".1.1.2.1");
  EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes));
}

// Walks the whole table with getnext from the first status; the status
// values in walk order, and the longest wait of a getnext that answered
// with `value` (any, when 0).
std::string walk_statuses(Agent& a, int64_t* longest = nullptr, char value = 0) {
  std::string oid = B + ".1.1.2.1";
  std::string values;
  for (;;) {
    const int64_t before = fake::now;
    const std::string got = brief(ask(a, true, oid));
    if (got == "NONE") break;
    if (longest != nullptr && (value == 0 || got.back() == value)) {
      *longest = std::max(*longest, fake::now - before);
    }
    oid = B + got.substr(0, got.find(' '));
    if (got.rfind(".1.1.3.", 0) == 0 || got.rfind(".2.1.4.", 0) == 0)
      values += got.substr(got.find(' ') + 1);
  }
  return values;
}

// However the probes use CPU, a running service reads 1: probes that begin
// to burn after a sleep are admitted while they sleep, and when more burn
// than there are CPUs the youngest that nobody waits for give way.
TEST(Policy, EveryRunningServiceReadsOneWhateverTheProbesDo) {
  struct Row {
    const char* kind;
    int64_t burn_from;  // ms after the start
    int64_t duration;
  };
  const Row kinds[] = {
      {"CPU from the start", 0, 600},
      {"CPU after a sleep", 500, 1500},
      {"sleep only", fake::kForever, 300},
  };
  for (const Row& k : kinds) {
    for (int cpus : {1, 2}) {
      fake::reset();
      fake::probe_ms = k.duration;
      for (int i = 0; i <= 16; ++i) {
        const std::string key = i == 0 ? "s" : "s/a" + std::to_string(i);
        fake::fake_status[key] = 1;
        if (k.burn_from == fake::kForever) {
          fake::sleepers.insert(key);
        } else {
          fake::burn_from[key] = k.burn_from;
        }
      }
      Agent a;
      fake::make_agent(a, listing_of(16), cpus);
      const std::string row = std::string(k.kind) + ", " + std::to_string(cpus) + " CPUs";
      EXPECT_EQ(walk_statuses(a), std::string(17, '1')) << row;
      // Two looks may pass before a probe that began to burn is found busy
      // twice, and each may have let as many more begin as there are CPUs.
      EXPECT_LE(fake::most_burning, static_cast<size_t>(3 * cpus))
          << row << ": more burnt at once than two looks allow";
      EXPECT_LE(fake::most_running, static_cast<size_t>(kMaxProbes)) << row;
    }
  }
}

// Other work that takes every CPU does not keep probes that sleep from
// being read ahead, and a probe that burns gets no company that burns too;
// where the kernel cannot be asked, every CPU counts as taken.
TEST(Policy, OtherWorkThatTakesEveryCpu) {
  struct Row {
    const char* why;
    bool sleep;
    bool loadavg;
    size_t most_running;
  };
  const Row rows[] = {
      {"two other tasks on two CPUs, probes that sleep", true, true, 9},
      {"two other tasks on two CPUs, probes that burn", false, true, 2},
      {"/proc/loadavg unreadable, probes that sleep", true, false, 9},
      {"/proc/loadavg unreadable, probes that burn", false, false, 2},
  };
  for (const Row& r : rows) {
    fake::reset();
    fake::probe_ms = 300;
    if (r.sleep) add_sleepers(8);
    fake::outside_load = 2;
    fake::no_loadavg = !r.loadavg;
    Agent a;
    fake::make_agent(a, listing_of(8), 2);
    EXPECT_EQ(walk_statuses(a), std::string(9, '0')) << r.why;
    EXPECT_EQ(fake::most_running, r.most_running) << r.why;
  }
}

// Trees are read only while every CPU is wanted, and then within the
// budget: a look costs the same however large the probes' trees grow.
TEST(Policy, ALookReadsTreesOnlyWhileEveryCpuIsWantedWithinABudget) {
  for (int outside : {0, 2}) {
    fake::reset();
    fake::probe_ms = 3000;
    fake::tree_size = 64;
    fake::outside_load = outside;
    add_sleepers(16);
    Agent a;
    fake::make_agent(a, listing_of(16), 2);
    EXPECT_EQ(walk_statuses(a), std::string(17, '0')) << outside << " other tasks";
    EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes)) << outside << " other tasks";
    EXPECT_LE(fake::most_tree_reads, outside == 0 ? 0 : kTreeBudget + 63)
        << outside << " other tasks";
  }
}

// A probe is busy once its tree's demand grows by a quarter of the time:
// while every CPU is wanted, one that burns a little more than that keeps
// read-ahead back, one that burns a little less does not.
TEST(Policy, AProbeIsBusyFromAQuarterOfTheTimeOn) {
  struct Row {
    int64_t duty_pct;
    std::vector<std::string> started;  // while the request waits for s
  };
  const Row rows[] = {
      {37, {"s"}},
      {18, keys("s", 1, 4)},
  };
  for (const Row& r : rows) {
    fake::reset();
    fake::probe_ms = 2000;
    fake::outside_load = 1;  // every CPU wanted: trees are read
    for (const std::string& k : keys("s", 1, 4)) fake::duty_pct[k] = r.duty_pct;
    Agent a;
    fake::make_agent(a, listing_of(4), 1);
    ask(a, true, B + ".1.1.2.1");
    EXPECT_EQ(fake::starts(), r.started) << r.duty_pct << "% of the time";
  }
}

// After a round in which every probe overran, a recovered service reads 1
// at the next walk, also when its probe computes for longer than the grace;
// one that still hangs (and computes nothing) reads 2 within kHungGraceMs.
TEST(Policy, AfterASlowRoundRecoveredServicesReadOne) {
  for (int cpus : {1, 2}) {
    fake::reset();
    fake::probe_ms = fake::kForever;
    Agent a;
    fake::make_agent(a, listing_of(8), cpus);
    EXPECT_EQ(walk_statuses(a), std::string(9, '2')) << cpus << " CPUs: all overran";
    fake::now += 31000;
    fake::probe_ms = 1500;  // now they burn 1.5 s and exit 0
    for (int i = 0; i <= 8; ++i) fake::fake_status[i == 0 ? "s" : "s/a" + std::to_string(i)] = 1;
    fake::duration["s/a5"] = fake::kForever;  // but this one still hangs
    fake::sleepers.insert("s/a5");
    int64_t longest = 0;
    EXPECT_EQ(walk_statuses(a, &longest, '2'), "111112111") << cpus << " CPUs";
    EXPECT_LE(longest, kHungGraceMs) << cpus << " CPUs: the hung one";
  }
}

TEST(Policy, AtMost16ProbesWhateverTheStatuses) {
  fake::reset();
  fake::probe_ms = fake::kForever;
  add_sleepers(100);
  Agent a;
  fake::make_agent(a, listing_of(100), 2);
  walk_statuses(a);  // every probe overruns
  fake::now += 31000;
  walk_statuses(a);  // every cell is hung and stale
  EXPECT_LE(fake::most_running, static_cast<size_t>(kMaxProbes));
  EXPECT_GT(fake::starts().size(), 101u);
}

TEST(StatusFromWait, MapsHowTheCommandEnded) {
  struct Row {
    const char* name;
    int wait_status;
    int32_t want;
  };
  const Row rows[] = {
      {"exit 0", 0, 1},          {"exit 1", 1 << 8, 0},   {"exit 3", 3 << 8, 2},
      {"exit 127", 127 << 8, 2}, {"SIGKILL", SIGKILL, 2}, {"no process, or no wait", -1, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(status_from_wait(r.wait_status), r.want) << r.name;
}

TEST(UsableCpus, FollowsTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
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
  EXPECT_EQ(brief(ask(a, true, B + ".1.1.2.1")), ".1.1.3.1 2");
  EXPECT_LE(fake::killed_at["s"], t0 + kProbeBoundMs + fake::late_ms);
  idle_until(a, fake::now + 60000);
  EXPECT_EQ(fake::starts(), keys("s", 1, 8));
  for (const auto& [pid, child] : fake::children) {
    if (child.lister) continue;
    EXPECT_TRUE(child.killed && child.reaped) << child.key;
    EXPECT_LE(fake::killed_at[child.key], child.started_ms + kProbeBoundMs + fake::late_ms)
        << child.key << " outlived its bound";
  }
}

TEST(Bounds, ABackgroundProbeIsKilledAtItsBoundWhileTheAgentWaitsForInput) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}};
  fake::sleepers = {"s/a1"};
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");  // overran
  fake::now += 31000;
  const int64_t t0 = fake::now;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2") << "hung: after its grace";
  EXPECT_EQ(fake::now, t0 + kHungGraceMs);
  idle_until(a, t0 + 60000);
  EXPECT_EQ(fake::killed_at["s/a1"], t0 + kProbeBoundMs);
  EXPECT_EQ(fake::running(), 0u);
}

TEST(HungCell, ReadsTwoWithinItsGraceAndIsProbedInTheBackground) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}};
  fake::sleepers = {"s/a1"};
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  int64_t t0 = fake::now;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");
  EXPECT_EQ(fake::now, t0 + kProbeBoundMs) << "the first probe is waited for to its bound";

  // 31 s later it reads 2 after the grace; the service recovers meanwhile.
  fake::now += 31000;
  t0 = fake::now;
  fake::log.clear();
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");
  EXPECT_EQ(fake::now, t0 + kHungGraceMs);
  EXPECT_EQ(fake::starts(), std::vector<std::string>{"s/a1"});
  fake::children.rbegin()->second.end_ms = fake::now + 100;
  fake::fake_status = {{"s/a1", 1}};
  // Its end is stored between requests, and the next request reads it.
  idle_until(a, fake::now + 500);
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 1");
  EXPECT_EQ(fake::starts().size(), 1u);

  // A quick probe of a hung cell is simply waited for.
  fake::duration = {{"s/a1", fake::kForever}};
  fake::now += 31000;
  ask(a, false, B + ".2.1.4.1.1");  // overruns again
  fake::now += 31000;
  fake::duration = {{"s/a1", 300}};
  t0 = fake::now;
  EXPECT_EQ(brief(ask(a, true, B + ".2.1.3.1.2")), ".2.1.4.1.1 1");
  EXPECT_EQ(fake::now, t0 + 300);
}

// A hung cell's probe started ahead, found idle while it slept and not read
// since, is judged afresh once a request waits for it past its grace: it
// burns now, so it is waited for, and reads what it finds.
TEST(HungCell, AProbeStartedAheadIsJudgedAfreshWhenAwaited) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}, {"s", 100}};
  fake::fake_status = {{"s/a1", 1}, {"s", 1}};
  fake::outside_load = 2;  // every CPU wanted: trees are read
  Agent a;
  fake::make_agent(a, "s a1\n", 2);
  ask(a, false, B + ".2.1.4.1.1");  // overruns: hung
  fake::now += 31000;
  fake::duration["s/a1"] = 1500;
  fake::burn_from["s/a1"] = 600;
  ask(a, true, B + ".1.1.2.1");  // s's status, and a1's probe ahead
  const int64_t started = fake::now - 100;
  idle_until(a, started + 300);  // read while every CPU is wanted: idle
  fake::outside_load = 0;        // then no tree is read until a1 is awaited
  idle_until(a, started + 1100);
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 1");
  EXPECT_EQ(fake::now, started + 1500);
}

// A hung cell's probe that computes past its grace is waited for, also
// when its tree's demand stands still for a while (a wait for the disk).
TEST(HungCell, AShortStandstillDoesNotCutAProbeThatComputes) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}};
  fake::fake_status = {{"s/a1", 1}};
  Agent a;
  fake::make_agent(a, "s a1\n");
  ask(a, false, B + ".2.1.4.1.1");  // overruns: hung
  fake::now += 31000;
  fake::duration["s/a1"] = 2000;
  fake::dip_at["s/a1"] = 1300;
  const int64_t t0 = fake::now;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 1");
  EXPECT_EQ(fake::now, t0 + 2000);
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
  a.prober.read_ahead = false;
  a.prober.max_probes = 1;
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
  idle_until(a, fake::now + 200);
  const size_t running = fake::running();
  EXPECT_EQ(fake::most_running, static_cast<size_t>(kMaxProbes));
  EXPECT_EQ(running, static_cast<size_t>(kMaxProbes));

  fake::log.clear();
  EXPECT_EQ(a.prober.probes.size(), running);
  load_tables(a);
  EXPECT_EQ(fake::lister_runs, 2);
  EXPECT_EQ(fake::log.size(), running + 1) << "the lister, and a kill for each probe";
  for (const std::string& e : fake::log) {
    if (e != "start lister") {
      EXPECT_EQ(e.rfind("kill ", 0), 0u) << e;
    }
  }
  idle_until(a, fake::now + 10000);
  EXPECT_EQ(fake::running(), 0u) << "every child reaped";
  EXPECT_TRUE(fake::starts().empty()) << "read-ahead does not survive the reload";
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 0") << "the new rows probe again";
}

TEST(EndOfInput, KillsAndReapsEveryChild) {
  fake::reset();
  fake::probe_ms = 100;
  fake::duration = {{"s/a1", fake::kForever}};
  add_sleepers(20);
  Agent a;
  std::string answers;
  EXPECT_EQ(fake::run_on(a, listing_of(20), "getnext\n" + B + ".1.1.2.1\n", answers), 0);
  EXPECT_GT(fake::starts().size(), 1u);
  EXPECT_EQ(fake::running(), 0u) << "every child reaped";
  EXPECT_EQ(fake::killed_at.count("s/a1"), 1u);
}

// A killed probe holds its place until it is reaped; one that never goes
// (stuck where SIGKILL cannot reach) costs a request kRoomWaitMs, then -1.
TEST(Cap, AKilledProbeCountsUntilReaped) {
  fake::reset();
  fake::duration = {{"s/a1", fake::kForever}};
  fake::unkillable = {"s/a1"};
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  a.prober.max_probes = 1;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 2");
  const int64_t t0 = fake::now;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.2")), ".2.1.4.1.2 -1");
  EXPECT_EQ(fake::now, t0 + kRoomWaitMs);
  EXPECT_EQ(fake::most_running, 1u);
}

TEST(ProbeFailures, NoProcessOrNoWaitReadsMinusOne) {
  fake::reset();
  fake::fake_status = {{"s/a1", -1}};  // cannot be started
  Agent a;
  fake::make_agent(a, "s a1\ns a2\n");
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.1")), ".2.1.4.1.1 -1");
  fake::reap_fails = true;
  EXPECT_EQ(brief(ask(a, false, B + ".2.1.4.1.2")), ".2.1.4.1.2 -1");
  EXPECT_EQ(fake::running(), 0u);
}

}  // namespace
}  // namespace status_agent
