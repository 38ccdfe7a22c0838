#include "service-status-agent/guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

namespace status_agent {

namespace {

constexpr int kGuardFd = 3;

[[noreturn]] void run_guard(int sock) {
  // A signal to the agent's whole process group must leave the guard to do
  // its work once the agent has gone.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
    signal(sig, SIG_IGN);
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  dup2(sock, kGuardFd);
#ifdef SYS_close_range
  syscall(SYS_close_range, kGuardFd + 1U, ~0U, 0U);
#endif
  std::vector<pid_t> groups;
  for (;;) {
    pid_t pid = 0;
    const ssize_t n = recv(kGuardFd, &pid, sizeof pid, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof pid)) break;  // the agent has gone
    if (pid > 0) {
      groups.push_back(pid);
    } else {
      std::erase(groups, -pid);
    }
  }
  for (pid_t pid : groups) kill(-pid, SIGKILL);
  _exit(0);
}

}  // namespace

UniqueFd start_guard() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return UniqueFd();
  UniqueFd ours(sv[0]), theirs(sv[1]);
  const pid_t pid = fork();
  if (pid < 0) return UniqueFd();
  if (pid == 0) {
    ours.reset();
    run_guard(theirs.fd);
  }
  fcntl(ours.fd, F_SETFL, O_NONBLOCK);
  return ours;
}

void guard_tell(const UniqueFd& guard, pid_t pid, bool alive) {
  if (!guard.valid()) return;
  const pid_t message = alive ? pid : -pid;
  send(guard.fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace status_agent
