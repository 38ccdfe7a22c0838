#include "service-status-agent/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace status_agent {

namespace {

// --- In the child, between fork and exec: system calls only, no allocation.

// Moves a pipe end out of 0..2 so that setting up the standard descriptors
// cannot close it.
int above_stderr(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return fcntl(fd, F_DUPFD, 3);
}

void null_onto(int target, int flags) {
  const int fd = open("/dev/null", flags);
  if (fd >= 0 && fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

void close_above_stderr() {
#ifdef SYS_close_range
  // One call, whatever the descriptor limit.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  rlimit rl;
  int top = 255;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    top = rl.rlim_cur > INT_MAX ? INT_MAX : static_cast<int>(rl.rlim_cur);
  for (int fd = top; fd >= 3; --fd) close(fd);
}

// snmpd starts its sub-agents with some signals ignored, and ignored
// signals survive exec: give the command the defaults it expects.
void default_signals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_child(int out_w, const char* program, char* const* argv, pid_t agent) {
  // A child must not outlive the agent; the agent may already be gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != agent) _exit(127);
  default_signals();
  out_w = above_stderr(out_w);
  close(0);
  null_onto(0, O_RDONLY);
  if (out_w >= 0) {
    dup2(out_w, 1);
  } else {
    close(1);
    null_onto(1, O_WRONLY);
  }
  close(2);
  null_onto(2, O_WRONLY);
  close_above_stderr();
  setsid();
  execvp(program, argv);
  _exit(127);
}

}  // namespace

bool child_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: the zombie keeps its pid, so its group cannot be another's yet.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid != 0;
}

int reap_child(pid_t pid, int& status) {
  kill(-pid, SIGKILL);  // whatever the child left running in its group
  // A zombie by now: WNOHANG only makes plain that this cannot wait.
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return 1;
    if (r == 0 || errno != EINTR) return -1;
  }
}

namespace {

// Reads a small /proc file into buf; its length, or 0.
size_t read_proc(const char* path, char* buf, size_t size) {
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  const ssize_t n = fd.valid() ? read(fd.fd, buf, size - 1) : -1;
  buf[n > 0 ? n : 0] = '\0';
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Adds to `ns` the time each thread of `pid` and of its descendants has
// run or waited to run (/proc/.../schedstat), and the CPU time of the
// children they have reaped, while `budget` lasts; false when `pid` cannot
// be read.
bool add_tree_demand(pid_t pid, int& budget, int64_t& ns) {
  if (--budget < 0) return true;
  static const int64_t tick_ns = 1000000000 / std::max(sysconf(_SC_CLK_TCK), 1L);
  char path[80];
  char buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_proc(path, buf, sizeof buf) == 0) return false;
  const char* p = strrchr(buf, ')');  // the command name may hold anything
  // Fields 16 and 17, cutime and cstime; the ')' ends field 2.
  for (int field = 2; p != nullptr && field < 16; ++field) p = strchr(p + 1, ' ');
  for (int field = 16; p != nullptr && field <= 17; ++field, p = strchr(p + 1, ' ')) {
    ns += strtoll(p + 1, nullptr, 10) * tick_ns;
  }
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (dir == nullptr) return true;
  while (const dirent* task = readdir(dir)) {
    if (task->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/%d/task/%.16s/schedstat", static_cast<int>(pid),
             task->d_name);
    if (read_proc(path, buf, sizeof buf) == 0) continue;
    char* end = nullptr;
    ns += strtoll(buf, &end, 10);     // on a CPU
    ns += strtoll(end, nullptr, 10);  // waiting for one
    // Children may be any thread's.
    snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(pid),
             task->d_name);
    if (read_proc(path, buf, sizeof buf) == 0) continue;
    for (char* q = buf; *q != '\0';) {
      const long child = strtol(q, &end, 10);
      if (end == q) break;
      add_tree_demand(static_cast<pid_t>(child), budget, ns);
      q = end;
    }
  }
  closedir(dir);
  return true;
}

}  // namespace

int64_t tree_demand_ms(pid_t pid) {
  int budget = 64;
  int64_t ns = 0;
  return add_tree_demand(pid, budget, ns) ? ns / 1000000 : -1;
}

void kill_child(pid_t pid) {
  kill(-pid, SIGKILL);  // the child leads its own process group
  kill(pid, SIGKILL);   // in case it has not reached setsid yet
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
#else
  (void)pid;
  return -1;
#endif
}

pid_t spawn_child(UniqueFd* stdout_pipe, const char* program, std::span<const char* const> args) {
  // Everything the child needs is made here, so that it allocates nothing.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  if (stdout_pipe != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (out_r.valid()) fcntl(out_r.fd, F_SETFL, O_NONBLOCK);

  // Whatever the agent has buffered must not be written a second time by the child.
  fflush(nullptr);
  const pid_t agent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_child(out_w.fd, program, argv.data(), agent);
  if (stdout_pipe != nullptr) *stdout_pipe = std::move(out_r);
  return pid;
}

}  // namespace status_agent
