#include "scheduler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_process.h"
#include "probe.h"

namespace status_agent {

namespace {

// Without pidfds, how often the children are asked whether they have ended.
constexpr int kFallbackTickMs = 10;
// How often children that a kill left unreaped are tried again.
constexpr int kReapRetryMs = 100;
// While a request waits, how often the other probes are looked at again.
constexpr int kShareTickMs = 50;
// A probe this young is still starting up (exec, loading): it is not stopped
// yet, or a probe that only sleeps would lose the whole wait.
constexpr int64_t kStopGraceMs = 20;

// --- The real children.

pid_t start_real(ProbeArgs args, int nice, int& pidfd) {
  pidfd = -1;
  const pid_t pid = spawn_probe(args.section, args.service, nice);
  if (pid > 0) pidfd = open_pidfd(pid);
  return pid;
}

void signal_real(pid_t pid, int sig) {
  // A child that has not reached setsid yet has no process group of its own.
  if (kill(-pid, sig) != 0) kill(pid, sig);
}

int kill_real(pid_t pid) { return kill_and_reap(pid); }

// Reads a small /proc file into buf; its length, or 0.
size_t read_proc(const char* path, char* buf, size_t size) {
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  const ssize_t n = read(fd.fd, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether pid or one of its descendants is in state R; looks at no more
// than `budget` processes.
bool tree_busy(pid_t pid, int& budget) {
  if (--budget < 0) return false;
  char path[64];
  char buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_proc(path, buf, sizeof buf) == 0) return false;
  const char* state = strrchr(buf, ')');  // the command name may hold anything
  if (state != nullptr && state[1] == ' ' && state[2] == 'R') return true;
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
           static_cast<int>(pid));
  if (read_proc(path, buf, sizeof buf) == 0) return false;
  for (char* p = buf; *p != '\0';) {
    char* end = nullptr;
    const long child = strtol(p, &end, 10);
    if (end == p) break;
    if (tree_busy(static_cast<pid_t>(child), budget)) return true;
    p = end;
  }
  return false;
}

bool busy_real(pid_t pid) {
  int budget = 16;
  return tree_busy(pid, budget);
}

// --- Bookkeeping.

RunningProbe* find_cell(ProbeScheduler& s, const Cell* cell) {
  for (RunningProbe& p : s.running) {
    if (p.cell == cell) return &p;
  }
  return nullptr;
}

bool is_running(const ProbeScheduler& s, pid_t pid) {
  for (const RunningProbe& p : s.running) {
    if (p.pid == pid) return true;
  }
  return false;
}

// Starts the probe of `cell`; its pid, or -1 (and -1 stored) when it could
// not be started. A cell known to hang reads 2 until this probe ends.
pid_t start_probe(ProbeScheduler& s, StatusTable& t, CellRow& row, Cell& cell, bool read_ahead) {
  const ProbeArgs args = cell.refresher(t, row);
  int pidfd = -1;
  const pid_t pid =
      args.section != nullptr ? s.ops.start(args, read_ahead ? s.read_ahead_nice : 0, pidfd) : -1;
  if (pid < 0) {
    cell.hung = false;
    store_status(t, cell, -1);
    return -1;
  }
  if (cell.hung) store_status(t, cell, 2);
  RunningProbe& p = s.running.emplace_back();
  p.cell = &cell;
  p.pid = pid;
  p.pidfd.reset(pidfd);
  p.started_ms = s.ops.clock();
  p.deadline_ms = p.started_ms + kProbeBoundMs;
  return pid;
}

// Stores how probe i ended and forgets it.
void finish(ProbeScheduler& s, StatusTable& t, size_t i, int wait_status, bool overran) {
  Cell& cell = *s.running[i].cell;
  store_status(t, cell, status_from_wait(wait_status));
  cell.hung = overran;
  s.running.erase(s.running.begin() + static_cast<ptrdiff_t>(i));
}

void stop(ProbeScheduler& s, RunningProbe& p) {
  if (p.stopped_at_ms >= 0) return;
  s.ops.signal(p.pid, SIGSTOP);
  p.stopped_at_ms = s.ops.clock();
}

void resume(ProbeScheduler& s, RunningProbe& p) {
  if (p.stopped_at_ms < 0) return;
  s.ops.signal(p.pid, SIGCONT);
  // Time spent stopped does not count against the bound.
  p.deadline_ms += s.ops.clock() - p.stopped_at_ms;
  p.stopped_at_ms = -1;
}

void resume_all(ProbeScheduler& s) {
  for (RunningProbe& p : s.running) resume(s, p);
}

// Starts read-ahead probes behind the cursor until `limit` probes run.
void fill(ProbeScheduler& s, StatusTable& t, size_t limit) {
  while (s.reading_ahead && s.running.size() < limit) {
    CellRow* row = nullptr;
    Cell* cell = nullptr;
    if (peek_next_cell(t, s.cursor, row, cell) != 0) {
      s.reading_ahead = false;
      break;
    }
    if (is_stale(t, *cell) && find_cell(s, cell) == nullptr) start_probe(s, t, *row, *cell, true);
  }
}

// While a request waits for probe `waited`, at most spare_cpus other probes
// that want a CPU run (the earliest started, which a walk asks for next);
// the others that want one are stopped until the wait ends, so that the
// awaited probe has a CPU of its own. Probes that sleep go on.
void share_cpus(ProbeScheduler& s, StatusTable& t, pid_t waited) {
  int allowed = s.spare_cpus;
  const int64_t now = s.ops.clock();
  for (RunningProbe& p : s.running) {
    if (p.pid == waited) continue;
    if (p.stopped_at_ms >= 0) {
      if (allowed > 0) {
        resume(s, p);
        --allowed;
      }
    } else if (now - p.started_ms >= kStopGraceMs && s.ops.busy(p.pid)) {
      if (allowed > 0) {
        --allowed;
      } else {
        stop(s, p);
      }
    }
  }
  if (allowed > 0) {
    const size_t limit = s.running.size() + static_cast<size_t>(allowed);
    fill(s, t, limit < kMaxProbes ? limit : kMaxProbes);
  }
}

// Stores the probes that have ended and kills those past their bound.
void collect(ProbeScheduler& s, StatusTable& t) {
  const int64_t now = s.ops.clock();
  for (size_t i = 0; i < s.running.size();) {
    RunningProbe& p = s.running[i];
    int status = 0;
    const int r = s.ops.reap(p.pid, status);
    if (r != 0) {
      finish(s, t, i, r > 0 ? status : -1, false);
    } else if (p.stopped_at_ms < 0 && now >= p.deadline_ms) {
      finish(s, t, i, s.ops.kill(p.pid), true);
    } else {
      ++i;
    }
  }
}

int clamp_ms(int64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms); }

// Tends the children until descriptor `fd` is readable (fd >= 0) or probe
// `waited` has ended (waited > 0).
void tend(ProbeScheduler& s, StatusTable& t, int fd, pid_t waited) {
  std::vector<pollfd> fds;
  fds.reserve(kMaxProbes + 2);
  bool input = false;
  for (;;) {
    collect(s, t);
    if (waited > 0 && !is_running(s, waited)) return;
    if (waited > 0) {
      share_cpus(s, t, waited);
    } else {
      resume_all(s);
      fill(s, t, kMaxProbes);
    }
    const size_t pending = s.ops.reap_pending();
    if (input || (waited <= 0 && s.running.empty() && pending == 0)) return;

    fds.clear();
    fds.push_back({fd, POLLIN, 0});  // poll passes over a negative descriptor
    int64_t timeout = -1;
    const int64_t now = s.ops.clock();
    for (const RunningProbe& p : s.running) {
      if (p.stopped_at_ms >= 0) continue;
      const int64_t left = p.deadline_ms - now;
      if (timeout < 0 || left < timeout) timeout = left;
      if (p.pidfd.valid()) {
        fds.push_back({p.pidfd.fd, POLLIN, 0});
      } else if (timeout > kFallbackTickMs) {
        timeout = kFallbackTickMs;
      }
    }
    if (pending > 0 && (timeout < 0 || timeout > kReapRetryMs)) timeout = kReapRetryMs;
    if (waited > 0 && s.running.size() > 1 && timeout > kShareTickMs) timeout = kShareTickMs;
    const int ready = s.ops.poll(fds.data(), fds.size(), timeout < 0 ? -1 : clamp_ms(timeout));
    if (ready > 0 && fd >= 0 && fds[0].revents != 0) input = true;
  }
}

}  // namespace

ProbeOps real_probe_ops() {
  return {start_real, ::poll,       child_ended, signal_real,
          kill_real,  reap_pending, busy_real,   monotonic_ms};
}

void init_scheduler(ProbeScheduler& s) {
  s = ProbeScheduler{};
  cpu_set_t set;
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  s.spare_cpus = cpus > 1 ? cpus - 1 : 0;
  s.read_ahead_nice = s.spare_cpus == 0 ? kReadAheadNice : 0;
}

void start_read_ahead(ProbeScheduler& s, StatusTable& t, const OidSuffix& at, CellRow& row,
                      Cell& cell) {
  // The request's own probe first, at normal priority; a cell known to hang
  // is not waited for, so it is probed in the background.
  if (find_cell(s, &cell) == nullptr) start_probe(s, t, row, cell, cell.hung);
  s.cursor = at;
  s.reading_ahead = true;
  fill(s, t, kMaxProbes);
}

void renew_cell(ProbeScheduler& s, StatusTable& t, CellRow& row, Cell& cell) {
  RunningProbe* p = find_cell(s, &cell);
  if (cell.hung) {
    if (p == nullptr) {
      start_probe(s, t, row, cell, true);
    } else {
      store_status(t, cell, 2);
    }
    return;
  }
  const pid_t pid = p != nullptr ? p->pid : start_probe(s, t, row, cell, false);
  if (pid < 0) return;
  tend(s, t, -1, pid);
  resume_all(s);
  fill(s, t, kMaxProbes);
}

void wait_for_input(ProbeScheduler& s, StatusTable& t, int fd) { tend(s, t, fd, -1); }

void stop_all_probes(ProbeScheduler& s) {
  // All are sent SIGKILL first, so that they die together, not one by one.
  for (const RunningProbe& p : s.running) s.ops.signal(p.pid, SIGKILL);
  for (const RunningProbe& p : s.running) s.ops.kill(p.pid);
  s.running.clear();
  s.reading_ahead = false;
}

}  // namespace status_agent
