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
#include <ctime>
#include <vector>

namespace status_agent {

namespace {

// --- In the child, between fork and exec: system calls only, no allocation.

// Moves a descriptor out of 0..2, where setting up the standard ones would close it.
int above_stderr(int fd) { return fd < 0 || fd > 2 ? fd : fcntl(fd, F_DUPFD, 3); }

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
  // Fail closed: a child that cannot set up its streams must never run on
  // the agent's, which carry snmpd's protocol.
  const bool capture = out_w >= 0;
  out_w = above_stderr(out_w);
  const int null = above_stderr(open("/dev/null", O_RDWR));
  if (null < 0 || (capture && out_w < 0)) _exit(127);
  if (dup2(null, 0) < 0 || dup2(capture ? out_w : null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
  close_above_stderr();
  if (setsid() < 0) _exit(127);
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
  const common::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  const ssize_t n = fd.valid() ? read(fd.fd, buf, size - 1) : -1;
  buf[n > 0 ? n : 0] = '\0';
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

int runnable_tasks() {
  char buf[128];
  if (read_proc("/proc/loadavg", buf, sizeof buf) == 0) return -1;
  // "0.03 0.02 0.00 1/113 2248": the fourth field begins with the runnable tasks.
  const char* p = buf;
  for (int field = 1; field < 4 && p != nullptr; ++field) {
    p = strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  return p != nullptr && *p >= '0' && *p <= '9' ? atoi(p) : -1;
}

pid_t any_child_ended() {
  siginfo_t info{};
  while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return 0;
  }
  return info.si_pid;
}

namespace {

// Fields 3 to 22 of /proc/PID/stat, field k in f[k]; false when it cannot be read.
bool read_stat(pid_t pid, int64_t (&f)[23]) {
  char path[64];
  char buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_proc(path, buf, sizeof buf) == 0) return false;
  const char* p = strrchr(buf, ')');  // the command name may hold anything; ')' ends field 2
  for (int field = 3; field <= 22; ++field) {
    p = p != nullptr ? strchr(p + 1, ' ') : nullptr;
    f[field] = p != nullptr ? strtoll(p + 1, nullptr, 10) : 0;
  }
  return p != nullptr;
}

bool add_tree_demand(pid_t pid, int& budget, int64_t& ns);

// Adds thread `tid` of `pid` (its schedstat) and the trees of its children.
void add_thread_demand(pid_t pid, long tid, int& budget, int64_t& ns) {
  char path[80];
  char buf[1024];
  snprintf(path, sizeof path, "/proc/%d/task/%ld/schedstat", static_cast<int>(pid), tid);
  if (read_proc(path, buf, sizeof buf) == 0) return;
  char* end = nullptr;
  ns += strtoll(buf, &end, 10);     // on a CPU
  ns += strtoll(end, nullptr, 10);  // waiting for one
  snprintf(path, sizeof path, "/proc/%d/task/%ld/children", static_cast<int>(pid), tid);
  if (read_proc(path, buf, sizeof buf) == 0) return;
  for (char* q = buf; *q != '\0'; q = end) {
    const long child = strtol(q, &end, 10);
    if (end == q) break;
    add_tree_demand(static_cast<pid_t>(child), budget, ns);
  }
}

// Adds to `ns` the time each thread of `pid` and of its descendants has
// run or waited to run, and the CPU time of the children they have reaped,
// while `budget` lasts; false when `pid` cannot be read.
bool add_tree_demand(pid_t pid, int& budget, int64_t& ns) {
  if (--budget < 0) return true;
  static const int64_t tick_ns = 1000000000 / std::max(sysconf(_SC_CLK_TCK), 1L);
  int64_t f[23];
  if (!read_stat(pid, f)) return false;
  ns += (f[16] + f[17]) * tick_ns;  // cutime and cstime
  const int64_t threads = f[20];
  char path[64];
  if (threads <= 1) {  // most probes: no need to list the threads
    add_thread_demand(pid, pid, budget, ns);
    return true;
  }
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = opendir(path);
  while (const dirent* task = dir != nullptr ? readdir(dir) : nullptr) {
    if (task->d_name[0] != '.')
      add_thread_demand(pid, strtol(task->d_name, nullptr, 10), budget, ns);
  }
  if (dir != nullptr) closedir(dir);
  return true;
}

}  // namespace

int64_t tree_demand_ms(pid_t pid, int& processes) {
  int budget = kMostTreeProcesses;
  int64_t ns = 0;
  const bool read = add_tree_demand(pid, budget, ns);
  processes = kMostTreeProcesses - std::max(budget, 0);
  return read ? ns / 1000000 : -1;
}

int64_t monotonic_ms() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

pid_t spawn_child(common::UniqueFd* stdout_pipe, const char* program,
                  std::span<const char* const> args) {
  // Everything the child needs is made here, so that it allocates nothing.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  if (stdout_pipe != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
  common::UniqueFd out_r(out[0]), out_w(out[1]);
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
