#include "service-status-agent/guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "service-status-agent/child_process.h"

namespace status_agent {

namespace {

constexpr int kGuardFd = 3;

[[noreturn]] void run_guard(GuardSlot* slots, int sock) {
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
  char byte;
  while (read(kGuardFd, &byte, 1) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < kGuardSlots; ++i) {
    const pid_t pid = slots[i].pid.load(std::memory_order_acquire);
    if (pid > 0 && guard_may_kill(slots[i].start_ticks, start_ticks_of(pid))) kill(-pid, SIGKILL);
  }
  _exit(0);
}

}  // namespace

bool guard_may_kill(uint64_t recorded_ticks, int64_t now_ticks) {
  return now_ticks < 0 || static_cast<uint64_t>(now_ticks) == recorded_ticks;
}

int start_guard(Guard& g) {
  if (g.slots == nullptr) {
    void* m = mmap(nullptr, sizeof(GuardSlot) * kGuardSlots, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return -1;
    g.slots = static_cast<GuardSlot*>(m);
    for (int i = 0; i < kGuardSlots; ++i) new (&g.slots[i]) GuardSlot;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  common::UniqueFd ours(sv[0]), theirs(sv[1]);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ours.reset();
    run_guard(g.slots, theirs.fd);
  }
  g.sock = std::move(ours);
  g.pid = pid;
  return 0;
}

void restart_guard(Guard& g) {
  g.sock.reset();
  // Its socket closes as it exits: it is a zombie within moments. A guard
  // not reaped by then stays a zombie; that costs a slot, not a wait.
  for (int tries = 0; g.pid > 0 && tries < 100; ++tries) {
    if (waitpid(g.pid, nullptr, WNOHANG) != 0) break;
    usleep(1000);
  }
  g.pid = -1;
  start_guard(g);
}

int guard_add(Guard& g, pid_t pid) {
  if (g.slots == nullptr) return -1;
  const int64_t ticks = start_ticks_of(pid);
  for (int i = 0; i < kGuardSlots; ++i) {
    if (g.slots[i].pid.load(std::memory_order_relaxed) != 0) continue;
    g.slots[i].start_ticks = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    g.slots[i].pid.store(pid, std::memory_order_release);
    return i;
  }
  return -1;
}

void guard_remove(Guard& g, int slot) {
  if (g.slots != nullptr && slot >= 0) g.slots[slot].pid.store(0, std::memory_order_release);
}

}  // namespace status_agent
