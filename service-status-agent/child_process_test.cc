#include "service-status-agent/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "service-status-agent/child_set.h"
#include "service-status-agent/test_processes.h"

namespace status_agent {
namespace {

using namespace test;

TEST(SpawnChild, ExecFailureEndsWith127AndWritesNothingTwice) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* out = fdopen(fds[1], "w");
  fputs("pending", out);  // buffered, not yet written
  const pid_t pid = spawn_child(nullptr, "no-such-program-anywhere", {});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
  fclose(out);
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "pending");
  close(fds[0]);
}

std::string read_link(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(SpawnChild, LeavesTheChildOnlyDevNullOnItsStandardDescriptors) {
  // A descriptor of the agent's that is not close-on-exec, far above 255.
  const int stray = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 1000);
  ASSERT_GE(stray, 1000);
  const char* args[] = {"5"};
  const pid_t pid = spawn_child(nullptr, "sleep", args);
  close(stray);
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500 && read_link(proc + "/exe").find("sleep") == std::string::npos; ++i) {
    usleep(10000);
  }
  ASSERT_NE(read_link(proc + "/exe").find("sleep"), std::string::npos) << "the child ran sleep";

  // sleep opens and closes locale files of its own while it starts, so look
  // until those have gone; a descriptor inherited from the agent never goes.
  const std::string want = "0:/dev/null 1:/dev/null 2:/dev/null ";
  std::string fds;
  for (int tries = 0; tries < 300 && fds != want; ++tries) {
    if (tries > 0) usleep(10000);
    fds.clear();
    for (int fd = 0; fd < 1100; ++fd) {
      const std::string target = read_link(proc + "/fd/" + std::to_string(fd));
      if (!target.empty()) fds += std::to_string(fd) + ":" + target + " ";
    }
  }
  EXPECT_EQ(fds, want);
  std::ifstream stat(proc + "/stat");
  std::string pid_s, comm, state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  stat >> pid_s >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
  EXPECT_EQ(pgrp, pid);

  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The line of /proc/self/status that begins with `name`, as the child saw it.
std::string status_line(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name);
  return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(SpawnChild, StartsWithDefaultSignalsNoneBlocked) {
  // As snmpd starts its sub-agents: SIGPIPE and SIGQUIT ignored; and more,
  // real-time signals among them, ignored and blocked.
  const int ignored[] = {SIGPIPE, SIGQUIT, SIGRTMIN + 3, SIGRTMAX};
  struct sigaction ign = {}, old[4] = {};
  ign.sa_handler = SIG_IGN;
  for (int i = 0; i < 4; ++i) sigaction(ignored[i], &ign, &old[i]);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGRTMIN + 5);
  sigprocmask(SIG_BLOCK, &blocked, &old_mask);

  std::string text;
  const char* args[] = {"/proc/self/status"};
  EXPECT_EQ(capture("/bin/cat", args, 10000, text), 0);
  for (int i = 0; i < 4; ++i) sigaction(ignored[i], &old[i], nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(status_line(text, "SigIgn:"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(status_line(text, "SigBlk:"), "SigBlk:\t0000000000000000");
}

TEST(SpawnChild, AChildDiesWithTheAgent) {
  // Orphans come back to this process, so that it can see how they ended.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "no child subreaper (qemu user mode)";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    const char* args[] = {"30"};
    const pid_t child = spawn_child(nullptr, "sleep", args);
    // Die only once the child runs its program: one that finds its agent
    // already gone before it could ask for the signal exits 127 instead.
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    for (int i = 0; i < 500; ++i) {
      std::ifstream f(comm);
      std::string name;
      if (std::getline(f, name) && name == "sleep") break;
      usleep(10000);
    }
    (void)!write(fds[1], &child, sizeof child);
    _exit(0);
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  int status = 0;
  waitpid(agent, &status, 0);
  ASSERT_GT(child, 0);
  const int64_t start = monotonic_ms();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_LT(monotonic_ms() - start, 5000);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ReapChild, KillsWhatTheChildLeftInItsGroup) {
  char tmpl[] = "/tmp/reap-testXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pidfile = dir + "/left";
  const std::string script = "sleep 60 & echo $! > " + pidfile + "; exit 3";
  const char* args[] = {"-c", script.c_str()};
  const pid_t pid = spawn_child(nullptr, "/bin/sh", args);
  ASSERT_GT(pid, 0);
  const pid_t left = pid_from(pidfile);
  ASSERT_GT(left, 0);
  int status = 0;
  for (int i = 0; i < 500 && !child_ended(pid); ++i) usleep(10000);
  ASSERT_EQ(reap_child(pid, status), 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_TRUE(gone_within_5s(left));
  EXPECT_EQ(reap_child(pid, status), -1) << "reaped once";
  unlink(pidfile.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace status_agent
