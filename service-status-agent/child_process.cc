#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

namespace status_agent {

namespace {

constexpr size_t kReadChunk = 1024;
// Without a pidfd the child's state is asked for at least this often.
constexpr int kPollPauseMs = 50;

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
  const bool ok = getrlimit(RLIMIT_NOFILE, &rl) == 0;
  for (int fd = fallback_close_top(ok, ok ? rl.rlim_cur : 0); fd >= 3; --fd) close(fd);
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

[[noreturn]] void exec_child(int in_r, int in_w, int out_r, int out_w, const char* program,
                             char* const* argv, pid_t agent, int nice) {
  // A child must not outlive the agent; the agent may already be gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != agent) _exit(127);
  default_signals();
  if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
  in_r = above_stderr(in_r);
  out_w = above_stderr(out_w);
  if (in_r >= 0) {
    dup2(in_r, 0);
  } else {
    close(0);
    null_onto(0, O_RDONLY);
  }
  if (out_w >= 0) {
    dup2(out_w, 1);
  } else {
    close(1);
    null_onto(1, O_WRONLY);
  }
  close(2);
  null_onto(2, O_WRONLY);
  (void)in_w;
  (void)out_r;  // closed with everything else above 2
  close_above_stderr();
  setsid();
  execvp(program, argv);
  _exit(127);
}

// --- In the agent.

int64_t remaining_ms(int64_t started_ms, int bound_ms) {
  return started_ms + bound_ms - monotonic_ms();
}

int poll_timeout(int64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms); }

// Children that SIGKILL did not end within kReapBoundMs.
std::vector<pid_t>& unreaped() {
  static std::vector<pid_t> pids;
  return pids;
}

}  // namespace

int child_ended(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
#else
  (void)pid;
  return -1;
#endif
}

int kill_and_reap(pid_t pid, int (*send)(pid_t, int)) {
  send(-pid, SIGKILL);  // the child leads its own process group
  send(pid, SIGKILL);   // in case it has not reached setsid yet
  const UniqueFd pidfd(open_pidfd(pid));
  const int64_t started = monotonic_ms();
  for (;;) {
    int status = 0;
    const int ended = child_ended(pid, status);
    if (ended != 0) return ended > 0 ? status : -1;
    const int64_t left = remaining_ms(started, kReapBoundMs);
    if (left <= 0) break;
    if (pidfd.valid()) {
      pollfd p = {pidfd.fd, POLLIN, 0};
      poll(&p, 1, poll_timeout(left));
    } else {
      const timespec ts = {0, 5 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  unreaped().push_back(pid);
  return SIGKILL;  // the wait status of a death by SIGKILL
}

size_t reap_pending() {
  std::vector<pid_t>& pids = unreaped();
  std::erase_if(pids, [](pid_t pid) {
    int status = 0;
    return child_ended(pid, status) != 0;
  });
  return pids.size();
}

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int fallback_close_top(bool getrlimit_ok, unsigned long long soft_limit) {
  if (!getrlimit_ok) return 255;
  return soft_limit > INT_MAX ? INT_MAX : static_cast<int>(soft_limit);
}

pid_t spawn_child(UniqueFd* stdin_pipe, UniqueFd* stdout_pipe, const char* program,
                  std::span<const char* const> args, int nice) {
  // Everything the child needs is made here, so that it allocates nothing.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (stdin_pipe != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
  UniqueFd in_r(in[0]), in_w(in[1]);
  if (stdout_pipe != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
  UniqueFd out_r(out[0]), out_w(out[1]);

  // Whatever the agent has buffered must not be written a second time by the child.
  fflush(nullptr);
  const pid_t agent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_child(in_r.fd, in_w.fd, out_r.fd, out_w.fd, program, argv.data(), agent, nice);
  if (stdin_pipe != nullptr) *stdin_pipe = std::move(in_w);
  if (stdout_pipe != nullptr) *stdout_pipe = std::move(out_r);
  return pid;
}

int wait_child(pid_t pid, int64_t started_ms, int bound_ms) {
  const UniqueFd pidfd(open_pidfd(pid));
  for (;;) {
    int status = 0;
    const int ended = child_ended(pid, status);
    if (ended != 0) return ended > 0 ? status : -1;
    const int64_t left = remaining_ms(started_ms, bound_ms);
    if (left <= 0) return kill_and_reap(pid);
    if (pidfd.valid()) {
      pollfd p = {pidfd.fd, POLLIN, 0};
      poll(&p, 1, poll_timeout(left));
    } else {
      const int64_t pause = left < 5 ? left : 5;
      const timespec ts = {0, static_cast<long>(pause * 1000000)};
      nanosleep(&ts, nullptr);
    }
  }
}

int capture_output(const char* program, std::span<const char* const> args, int bound_ms,
                   std::string& text) {
  text.clear();
  const int64_t started = monotonic_ms();
  UniqueFd out;
  const pid_t pid = spawn_child(nullptr, &out, program, args);
  if (pid < 0) return -1;
  const UniqueFd pidfd(open_pidfd(pid));

  // Read while there is something to read; ask for the child's state when the
  // pipe is quiet. The child's end, not the pipe's, ends the capture: a
  // grandchild that holds the pipe does not keep it open.
  int status = 0;
  bool ended = false;
  char chunk[kReadChunk];
  for (;;) {
    const int64_t left = remaining_ms(started, bound_ms);
    if (left <= 0) break;
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
    const int timeout = pidfd.valid() ? poll_timeout(left)
                                      : poll_timeout(left < kPollPauseMs ? left : kPollPauseMs);
    const int ready = poll(fds, pidfd.valid() ? 2 : 1, timeout);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(out.fd, chunk, sizeof chunk);
      if (n > 0) {
        const size_t room = kCaptureMaxBytes - text.size();
        text.append(chunk, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
        if (static_cast<size_t>(n) > room) {
          wait_child(pid, monotonic_ms(), 0);  // a bound of 0: killed and reaped at once
          return -1;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // end of file or a read error: the child is waited for below
    }
    const int r = child_ended(pid, status);
    if (r < 0) return -1;
    if (r > 0) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    status = wait_child(pid, started, bound_ms);
    if (status == -1) return -1;
  }
  if (!WIFEXITED(status) || text.empty()) return -1;
  return WEXITSTATUS(status);
}

}  // namespace status_agent
