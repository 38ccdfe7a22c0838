#include "service-status-agent/keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service-status-agent/child_process.h"

namespace status_agent {

namespace {

// Sends SIGKILL to each child of this process; how many it found.
int kill_own_children() {
  const pid_t self = getpid();
  int found = 0;
  DIR* proc = opendir("/proc");
  while (const dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    char buf[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const common::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd.valid() ? read(fd.fd, buf, sizeof buf - 1) : -1;
    if (n <= 0) continue;
    buf[n] = '\0';
    // "PID (NAME) STATE PPID ...": the name may hold anything, ')' ends it.
    const char* p = strrchr(buf, ')');
    if (p == nullptr || strlen(p) < 4 || atoi(p + 4) != self) continue;
    kill(atoi(e->d_name), SIGKILL);
    ++found;
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

}  // namespace

void end_all_children(int bound_ms) {
  const int64_t until = monotonic_ms() + bound_ms;
  // Each round kills what is there (zombies too) and reaps what has gone;
  // what a killed process leaves behind comes here for the next round.
  while (kill_own_children() > 0 && monotonic_ms() < until) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(2000);
  }
}

common::UniqueFd split_keeper() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int hang[2];
  if (pipe2(hang, O_CLOEXEC) != 0) return {};
  const pid_t worker = fork();
  if (worker < 0) {
    close(hang[0]);
    close(hang[1]);
    return {};
  }
  if (worker == 0) {
    close(hang[1]);
    setsid();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A closed reader is the worker's to notice, not a signal to die of.
    signal(SIGPIPE, SIG_IGN);
    return common::UniqueFd(hang[0]);
  }
  close(hang[0]);
  // The keeper: the worker alone holds snmpd's pipes, so that they close
  // when it ends.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(-1, &status, 0);
    if (r == worker) break;
    if (r < 0 && errno != EINTR) break;
  }
  end_all_children(kEndChildrenMs);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace status_agent
