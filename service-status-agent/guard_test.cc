#include "service-status-agent/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "service-status-agent/child_process.h"
#include "service-status-agent/test_processes.h"

namespace status_agent {
namespace {

using namespace test;

TEST(GuardMayKill, OnlyTheProcessItWasToldOf) {
  struct Row {
    uint64_t recorded;
    int64_t now;
    bool want;
    const char* why;
  };
  const Row rows[] = {
      {500, 500, true, "the same process, alive or a zombie"},
      {500, 501, false, "the pid went to a process started later"},
      {500, -1, true, "no process there: only what is left of its group can hold the number"},
  };
  for (const Row& r : rows) EXPECT_EQ(guard_may_kill(r.recorded, r.now), r.want) << r.why;
}

TEST(StartTicks, ReadsTheStartTimeOfAProcess) {
  EXPECT_GT(start_ticks_of(getpid()), 0);
  EXPECT_EQ(start_ticks_of(getpid()), start_ticks_of(getpid()));
  EXPECT_EQ(start_ticks_of(0x7ffffff0), -1);
}

// However the agent ends, the guard kills what its children started; here
// by SIGKILL, which leaves the agent no chance to do it itself.
TEST(Guard, KillsTheChildrensGroupsWhenTheAgentDies) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "no child subreaper (qemu user mode)";
  char tmpl[] = "/tmp/guard-testXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pidfile = dir + "/grandchild";
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    Guard guard;
    if (start_guard(guard) != 0) _exit(1);
    const std::string script = "sleep 60 & echo $! > " + pidfile + "; kill -STOP $!; wait";
    const char* args[] = {"-c", script.c_str()};
    const pid_t child = spawn_child(nullptr, "/bin/sh", args);
    const std::string added = pidfile + ".added";
    if (guard_add(guard, child) == 0) close(open(added.c_str(), O_CREAT | O_WRONLY, 0600));
    pause();
    _exit(0);
  }
  const pid_t grandchild = pid_from(pidfile);
  ASSERT_GT(grandchild, 0);
  // The agent is killed only once the guard knows its child.
  for (int i = 0; i < 500 && access((pidfile + ".added").c_str(), F_OK) != 0; ++i) usleep(10000);
  ASSERT_EQ(access((pidfile + ".added").c_str(), F_OK), 0);
  kill(agent, SIGKILL);
  int status = 0;
  waitpid(agent, &status, 0);
  EXPECT_TRUE(gone_within_5s(grandchild)) << "a stopped grandchild outlived the agent";
  // Reap whatever came back to us.
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  unlink(pidfile.c_str());
  unlink((pidfile + ".added").c_str());
  rmdir(dir.c_str());
}

// A slot is taken by the first free one and freed for the next child.
TEST(GuardSlots, AreTakenAndFreed) {
  Guard g;
  EXPECT_EQ(guard_add(g, getpid()), -1) << "no guard, no slot";
  ASSERT_EQ(start_guard(g), 0);
  const int a = guard_add(g, getpid());
  const int b = guard_add(g, getppid());
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  guard_remove(g, a);
  EXPECT_EQ(guard_add(g, getpid()), 0);
  EXPECT_EQ(g.slots[1].start_ticks, static_cast<uint64_t>(start_ticks_of(getppid())));
  // Neither is killed: this process stays, and its slots are cleared first.
  guard_remove(g, 0);
  guard_remove(g, 1);
  g.sock.reset();
  int status = 0;
  EXPECT_EQ(waitpid(g.pid, &status, 0), g.pid);
}

}  // namespace
}  // namespace status_agent
