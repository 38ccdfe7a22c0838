#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace status_agent {
namespace {

int capture_sh(const char* script, std::string& text, int bound_ms = 10000) {
  const char* args[] = {"-c", script};
  return capture_output("/bin/sh", args, bound_ms, text);
}

TEST(CaptureOutput, CollectsEveryByteAndTheExitStatus) {
  std::string many;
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
    EXPECT_LT(monotonic_ms() - start, 5000) << r.script;
    EXPECT_EQ(text.size(), kCaptureMaxBytes) << r.script;
  }
}

TEST(CaptureOutput, AProgramThatCannotRunGivesMinusOne) {
  std::string text;
  EXPECT_EQ(capture_output("/nonexistent/lister", {}, 10000, text), -1);
  EXPECT_TRUE(text.empty());
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a parent that is not us.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  return s.empty() || s.find(") Z") != std::string::npos;
}

TEST(CaptureOutput, AListerThatOverrunsItsBoundIsKilledWithItsProcessGroup) {
  char tmpl[] = "/tmp/capture-testXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pidfile = dir + "/grandchild";
  const std::string script = "sleep 60 & echo $! > " + pidfile + "; printf partial; wait";
  std::string text;
  const int64_t start = monotonic_ms();
  EXPECT_EQ(capture_sh(script.c_str(), text, 300), -1);
  const int64_t took = monotonic_ms() - start;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 5000);
  EXPECT_EQ(text, "partial");

  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) usleep(10000);
  EXPECT_TRUE(process_gone(grandchild)) << "the lister's own child was killed as well";
  unlink(pidfile.c_str());
  rmdir(dir.c_str());
}

TEST(CaptureOutput, EndsWithTheChildNotWithAGrandchildThatHoldsThePipe) {
  std::string text;
  const int64_t start = monotonic_ms();
  EXPECT_EQ(capture_sh("printf listed; sleep 3 & exit 0", text), 0);
  EXPECT_LT(monotonic_ms() - start, 2500);
  EXPECT_EQ(text, "listed");
}

TEST(SpawnChild, ExecFailureEndsWith127AndWritesNothingTwice) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* out = fdopen(fds[1], "w");
  fputs("pending", out);  // buffered, not yet written
  const pid_t pid = spawn_child(nullptr, nullptr, "no-such-program-anywhere", {});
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

TEST(SpawnChild, PipesBothWays) {
  UniqueFd in, out;
  const char* args[] = {"-c", "tr a-z A-Z"};
  const pid_t pid = spawn_child(&in, &out, "sh", args);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(in.fd, "hello", 5), 5);
  in.reset();
  char buf[16];
  const ssize_t n = read(out.fd, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "HELLO");
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string read_link(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(SpawnChild, LeavesTheChildOnlyDevNullOnItsStandardDescriptors) {
  // A descriptor of the agent's that is not close-on-exec, high up.
  const int stray = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 200);
  ASSERT_GE(stray, 200);
  const char* args[] = {"5"};
  const pid_t pid = spawn_child(nullptr, nullptr, "sleep", args);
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
    for (int fd = 0; fd < 1024; ++fd) {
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

TEST(SpawnChild, StartsWithDefaultSignalsNoneBlockedAndTheNiceValueAsked) {
  // As snmpd starts its sub-agents: SIGPIPE and SIGQUIT ignored; and one blocked.
  struct sigaction ign = {}, old_pipe = {}, old_quit = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGQUIT, &ign, &old_quit);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old_mask);

  std::string text;
  const char* args[] = {"/proc/self/status"};
  EXPECT_EQ(capture_output("/bin/cat", args, 10000, text), 0);
  EXPECT_EQ(status_line(text, "SigIgn:"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(status_line(text, "SigBlk:"), "SigBlk:\t0000000000000000");

  UniqueFd out;
  const char* stat_args[] = {"/proc/self/stat"};
  const pid_t pid = spawn_child(nullptr, &out, "/bin/cat", stat_args, 19);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_GT(pid, 0);
  std::string stat;
  char buf[512];
  for (ssize_t n; (n = read(out.fd, buf, sizeof buf)) > 0;)
    stat.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  // Field 19 is the nice value; the command name (field 2) holds no blank here.
  std::istringstream fields(stat);
  std::string field;
  for (int i = 0; i < 19; ++i) fields >> field;
  EXPECT_EQ(field, "19");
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
    const pid_t child = spawn_child(nullptr, nullptr, "sleep", args);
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

TEST(KillAndReap, GivesUpAfterItsBoundAndReapsTheChildLater) {
  // A child that SIGKILL does not end at once (uninterruptible sleep): here
  // the signal is never sent, and the child ends by itself a little later.
  const char* args[] = {"3"};
  const pid_t pid = spawn_child(nullptr, nullptr, "sleep", args);
  ASSERT_GT(pid, 0);
  const int64_t start = monotonic_ms();
  const int status = kill_and_reap(pid, [](pid_t, int) { return 0; });
  const int64_t took = monotonic_ms() - start;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_GE(took, kReapBoundMs);
  EXPECT_LT(took, kReapBoundMs + 1500) << "gave up before the child ended by itself";
  EXPECT_EQ(reap_pending(), 1u);
  for (int i = 0; i < 500 && reap_pending() > 0; ++i) usleep(10000);
  EXPECT_EQ(reap_pending(), 0u);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "no zombie left";
}

TEST(FallbackCloseTop, IsTheSoftLimitOr255) {
  struct Row {
    bool ok;
    unsigned long long soft;
    int want;
  };
  const Row rows[] = {
      {true, 1024, 1024}, {true, 20000, 20000},           {true, 2, 2},
      {false, 1024, 255}, {true, RLIM_INFINITY, INT_MAX},
  };
  for (const Row& r : rows) EXPECT_EQ(fallback_close_top(r.ok, r.soft), r.want) << r.soft;
}

}  // namespace
}  // namespace status_agent
