/*
 * Tests child handling two ways: real /bin/sh children through capture, for output, exit status,
 * the output cap and time bounds; and fake children on a clock that only their poll moves, for how
 * tend_children waits. The rows follow capture_result: an exit with no output gives -1 even with
 * status 0, and a kill -9 gives -1 though its bytes are kept.
 */
#include "service-status-agent/child_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "service-status-agent/child_process.h"
#include "service-status-agent/test_fake_children.h"
#include "service-status-agent/test_processes.h"

namespace status_agent {
namespace {

using namespace test;

int capture_sh(const char* script, std::string& text, int bound_ms = 10000) {
  const char* args[] = {"-c", script};
  return capture("/bin/sh", args, bound_ms, text);
}

TEST(CaptureOutput, CollectsEveryByteAndTheExitStatus) {
  std::string many;
  // The exact size is 9*2 + 90*3 + 900*4 + 9000*5 + 50001*6 = 348,894 bytes, so drain must empty
  // the pipe many times before the child can finish.
  for (int i = 1; i <= 60000; ++i) many += std::to_string(i) + "\n";  // ~340 kB, beyond a pipe
  struct Row {
    const char* script;
    int want_rc;
    std::string want_text;
  };
  const Row rows[] = {
      {"exit 0", -1, ""},
      {"printf 'a b\\n'", 0, "a b\n"},
      {"printf partial; exit 3", 3, "partial"},
      {"exit 3", -1, ""},
      {"printf 'a\\000b'", 0, std::string("a\0b", 3)},
      {"seq 1 60000", 0, many},
      {"printf x; kill -9 $$", -1, "x"},
      {"exec 1>&-; sleep 0.2; exit 4", -1, ""},  // closes its output early, still waited for
      {"printf y; exec 1>&-; sleep 0.2; exit 4", 4, "y"},
  };
  for (const Row& r : rows) {
    // Preset so that each row checks its text is replaced, not appended to.
    std::string text = "stale";
    EXPECT_EQ(capture_sh(r.script, text), r.want_rc) << r.script;
    EXPECT_EQ(text.size(), r.want_text.size()) << r.script;
    EXPECT_TRUE(text == r.want_text) << r.script;
  }
}

TEST(CaptureOutput, StopsAtItsBoundAndKillsAChildThatWritesMore) {
  const std::string max = std::to_string(kCaptureMaxBytes);
  const std::string more = std::to_string(kCaptureMaxBytes + 1);
  struct Row {
    std::string script;
    int want_rc;
  };
  const Row rows[] = {
      {"head -c " + max + " /dev/zero", 0},
      {"head -c " + more + " /dev/zero", -1},
      {"head -c " + more + " /dev/zero; sleep 60", -1},  // killed, not waited for
      {"exec yes", -1},                                  // never stops writing
  };
  for (const Row& r : rows) {
    std::string text;
    const int64_t start = monotonic_ms();
    EXPECT_EQ(capture_sh(r.script.c_str(), text), r.want_rc) << r.script;
    // Each row ends far inside its 10 s bound because the cap, not the bound, kills the child.
    EXPECT_LT(monotonic_ms() - start, 5000) << r.script;
    // The test expects exactly the cap: a chunk that would pass it is never appended, so only what
    // came before it is kept.
    EXPECT_EQ(text.size(), kCaptureMaxBytes) << r.script;
  }
}

TEST(CaptureOutput, AProgramThatCannotRunGivesMinusOne) {
  std::string text;
  EXPECT_EQ(capture("/nonexistent/lister", {}, 10000, text), -1);
  EXPECT_TRUE(text.empty());
}

TEST(CaptureOutput, AListerThatOverrunsItsBoundIsKilledWithItsProcessGroup) {
  char tmpl[] = "/tmp/capture-testXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pidfile = dir + "/grandchild";
  const std::string script = "sleep 60 & echo $! > " + pidfile + "; printf partial; wait";
  std::string text;
  const int64_t start = monotonic_ms();
  // With a 300 ms bound, only the bound can end this shell, which waits on sleep 60. It is
  // reported as overran, so -1, with its partial output kept.
  EXPECT_EQ(capture_sh(script.c_str(), text, 300), -1);
  const int64_t took = monotonic_ms() - start;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 5000);
  EXPECT_EQ(text, "partial");

  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Gives the killed group up to 100 tries, 10 ms apart, to go.
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) usleep(10000);
  EXPECT_TRUE(process_gone(grandchild)) << "the lister's own child was killed as well";
  unlink(pidfile.c_str());
  rmdir(dir.c_str());
}

TEST(CaptureOutput, EndsWithTheChildNotWithAGrandchildThatHoldsThePipe) {
  std::string text;
  const int64_t start = monotonic_ms();
  // The backgrounded sleep still holds the output pipe. The shell's exit is reaped and reported
  // without waiting for end of file on that pipe.
  EXPECT_EQ(capture_sh("printf listed; sleep 60 & exit 0", text, 30000), 0);
  EXPECT_LT(monotonic_ms() - start, 25000) << "waited for the grandchild";
  EXPECT_EQ(text, "listed");
}

// On fake children: killed children are never waited for, also when they
// cannot be reaped (uninterruptible sleep), and the loop never spins.
TEST(Tend, AKilledChildThatNeverGoesHoldsNothingUp) {
  fake::reset();
  fake::lister_ms = fake::kForever;
  fake::listing = "net\n";
  ChildSet s;
  s.ops = fake::ops();
  fake::unkillable = {"lister"};
  std::string text;
  const int64_t t0 = fake::now;
  ASSERT_EQ(start_child(s, 1, kSectionLister, {}, true, 10000), 0);
  while (s.ended.empty()) tend_children(s, -1, kNever);
  EXPECT_EQ(capture_result(s.ended[0]), -1);
  // The fake clock jumps straight to the 10000 ms bound.
  EXPECT_EQ(fake::now, t0 + 10000) << "ends at the bound";
  ASSERT_EQ(s.children.size(), 1u);
  EXPECT_TRUE(s.children[0].killed);
  // Waiting for input with that child left: no timeout of 0, ever.
  fake::input_at_ms = fake::now + 60000;
  fake::polls = 0;
  while (!tend_children(s, fake::kInputFd, kNever)) {
  }
  // 60000 ms of waiting over a 10 ms kFallbackTickMs allows 6000 polls: ticking is fine, zero
  // timeouts are not.
  EXPECT_LE(fake::polls, 6000) << "the loop spun on a killed child";
}

// Without pidfds, children are looked at every kFallbackTickMs: an answer
// does not wait for a bound.
TEST(Tend, WithoutPidfdsChildrenAreLookedAtOnATick) {
  fake::reset();
  fake::no_pidfd = true;
  fake::probe_ms = 30;
  ChildSet s;
  s.ops = fake::ops();
  const char* args[] = {"s", "status"};
  ASSERT_EQ(start_child(s, 7, "service", args, false, 5000), 0);
  const int64_t t0 = fake::now;
  while (s.ended.empty()) tend_children(s, -1, kNever);
  EXPECT_EQ(s.ended[0].tag, 7u);
  EXPECT_FALSE(s.ended[0].overran);
  // The probe ends at 30 ms and is seen at the next tick at the latest, so by 40 ms, not at its
  // 5000 ms bound.
  EXPECT_LE(fake::now - t0, 30 + kFallbackTickMs);
}

// The keeper's pipe hangs up once: noticed, then never polled again, so a
// worker that still waits for its children does not spin.
TEST(Tend, TheKeeperGoneIsNoticedOnceAndNeverSpunOn) {
  fake::reset();
  fake::probe_ms = 500;
  ChildSet s;
  s.ops = fake::ops();
  int hang[2];
  ASSERT_EQ(pipe(hang), 0);
  s.keeper.reset(hang[0]);
  close(hang[1]);
  const char* args[] = {"s", "status"};
  ASSERT_EQ(start_child(s, 7, "service", args, false, 5000), 0);
  const int64_t t0 = fake::now;
  fake::polls = 0;
  while (s.ended.empty()) tend_children(s, -1, kNever);
  EXPECT_TRUE(s.parent_gone);
  EXPECT_FALSE(s.keeper.valid());
  // The first poll wakes at once on the hung-up keeper and drops it. Later polls wait only for the
  // 500 ms probe, hence three at most.
  EXPECT_EQ(fake::now, t0 + 500);
  EXPECT_LE(fake::polls, 3);
}

}  // namespace
}  // namespace status_agent
