#include "service-status-agent/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
  pid_t reaped = 0;
  while (reaped == 0 && monotonic_ms() - start < 5000) {
    reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0) usleep(10000);
  }
  if (reaped == 0) {  // it outlived the agent: end it, and fail
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_EQ(reaped, child) << "the child outlived the agent by 5 s";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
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

int64_t ms(const timeval& t) { return t.tv_sec * 1000 + t.tv_usec / 1000; }

// A shell that burns CPU in four short-lived children, one after the other,
// between two looks: their CPU time counts once they are reaped, user time
// and system time alike, also when the shell's name holds a ')' and spaces
// (as /proc/PID/stat shows it). Few children, each burning long: the
// shell's own waits for a CPU, which count too, stay small beside them.
TEST(TreeDemand, CountsTheChildrenItReapedWhateverItsName) {
  const std::string user = "(j=0; while [ $j -lt 60000 ]; do j=$((j+1)); done)";
  const std::string system = "dd if=/dev/zero of=/dev/null bs=1 count=400000 status=none";
  struct Row {
    std::string name;
    std::string burn;
    const char* why;
  };
  const Row rows[] = {
      {"sh", user, "user time"},
      {"sh", system, "system time"},
      {"a) b c", user, "user time, a name with ') '"},
  };
  char tmpl[] = "/tmp/demand-testXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string done = dir + "/done";
  const std::string go = dir + "/go";  // the shell burns nothing before the first look
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  for (const Row& r : rows) {
    const std::string script = "read x < " + go + "; i=0; while [ $i -lt 4 ]; do " + r.burn +
                               "; i=$((i+1)); done; echo $$ > " + done + "; sleep 60";
    const char* args[] = {"-c", script.c_str()};
    const std::string program = dir + "/" + r.name;
    ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << r.why;
    const pid_t pid = spawn_child(nullptr, program.c_str(), args);
    ASSERT_GT(pid, 0) << r.why;
    int processes = 0;
    const int64_t before = tree_demand_ms(pid, processes);
    int fifo = -1;
    for (int i = 0; i < 3000 && fifo < 0; ++i) {  // until the shell opens it, up to 30 s
      fifo = open(go.c_str(), O_WRONLY | O_NONBLOCK);
      if (fifo < 0) usleep(10000);
    }
    EXPECT_EQ(write(fifo, "go\n", 3), 3) << r.why;
    close(fifo);
    pid_t finished = 0;
    for (int i = 0; i < 3000 && finished != pid; ++i) {  // 30 s: a loaded machine
      usleep(10000);
      std::ifstream(done) >> finished;
    }
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    const int64_t after = tree_demand_ms(pid, processes);
    kill_child(pid);
    int status = 0;
    rusage ru{};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid) << r.why;
    unlink(done.c_str());
    unlink(program.c_str());
    EXPECT_EQ(finished, pid) << r.why << ": the children had not ended";
    EXPECT_EQ(comm, r.name) << r.why;
    // What the shell and its children used, read apart from /proc: all of it
    // counts, so losing either user or system time shows.
    const int64_t cpu = ms(ru.ru_utime) + ms(ru.ru_stime);
    ASSERT_GE(cpu, 100) << r.why << ": too little burnt to tell";
    EXPECT_GE(after - before, cpu * 3 / 4)
        << r.why << ": " << ms(ru.ru_utime) << " ms user, " << ms(ru.ru_stime) << " ms system";
  }
  unlink(go.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace status_agent
