#pragma once
// One loop owns every child of the agent, the status probes and the section
// lister alike. Each child has a deadline: its bound while it runs, then,
// once killed, when SIGKILL is sent again until it is reaped. tend() is the
// agent's only wait: one poll over the agent's input, the children's pidfds
// and the lister's pipe, whose timeout is the nearest deadline (0 when one
// has passed), and which may be endless only while no child exists and the
// agent waits for input alone.
//
// Probes: a request waits only for the probe of the cell it answers with. A
// getnext that answers with a stale status cell also reads ahead: the stale
// status cells after it are probed too, at most kMaxProbes at a time, and a
// new one starts only while fewer probes want a CPU than the agent has CPUs
// (probes that sleep do not count), so that a probe that a request waits for
// always has a CPU to itself. No probe is ever stopped.

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr int kMaxProbes = 16;
// A killed child that has not been reaped yet gets SIGKILL again this often.
inline constexpr int kReapRetryMs = 1000;
// At the end of input, how long killed children are waited for at most.
inline constexpr int kEndReapMs = 1000;
// While busy probes hold read-ahead back, how often it is looked at again.
inline constexpr int kAdmitTickMs = 10;
// Without pidfds, how often the children are asked whether they have ended.
inline constexpr int kFallbackTickMs = 10;
// The most of the lister's output that is kept: a lister that writes more is
// killed and the load fails, so that no lister can exhaust the agent's memory.
inline constexpr size_t kCaptureMaxBytes = 1024 * 1024;

// Where children run: real processes, or a test's stand-ins.
struct ChildOps {
  // Starts `program` with `args`: its pid, with a pidfd (readable once it has
  // ended) in `pidfd` or -1, and its output's read end in *out when `out` is
  // not null; -1 when it could not be started.
  pid_t (*start)(const char* program, std::span<const char* const> args, UniqueFd* out, int& pidfd);
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  int (*reap)(pid_t pid, int& status);  // as reap_child: 1, 0 or -1
  void (*kill)(pid_t pid);              // SIGKILL to the child's process group
  bool (*busy)(pid_t pid);              // a process of its tree uses or wants a CPU
  int64_t (*clock)();                   // monotonic milliseconds
};

// Real children: spawn_child, poll, reap_child, kill_child, /proc, monotonic_ms.
ChildOps real_child_ops();

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;             // the lister's output
  int64_t deadline_ms = 0;  // running: its bound; killed: when to send SIGKILL again
  bool killed = false;      // its end is already counted: it waits only to be reaped
  bool lister = false;
  ProbeKey key;             // a probe's cell
  uint32_t generation = 0;  // the scheduler's generation when it started
};

struct Scheduler {
  ChildOps ops = real_child_ops();
  UniqueFd guard;  // see guard.h; invalid in tests
  std::vector<Child> children;
  std::vector<pollfd> fds;  // tend's poll set, kept for its capacity
  // Moves on when the rows are freed: a probe of an older generation stores nothing.
  uint32_t generation = 0;
  int cpus = 1;
  int max_probes = kMaxProbes;
  bool read_ahead = true;  // false: one probe at a time, each inside its request
  bool reading_ahead = false;
  OidSuffix cursor;  // read-ahead goes on behind this object
  // The lister's capture and how it ended.
  std::string capture;
  int lister_status = -1;
};

// The CPUs this process may run on (its affinity), at least 1.
int usable_cpus();

// A scheduler on real children, sized to usable_cpus(), with a guard.
void init_scheduler(Scheduler& s);

// Reaps and stores what ended, kills the children past their bound, starts
// read-ahead as admitted, then waits once: until a child ends, a deadline
// passes or `input_fd` (when not negative) is readable, and reaps again. True when
// `input_fd` is readable or has hung up. Returns at once when there is
// nothing to wait for.
bool tend(Scheduler& s, StatusTable& t, int input_fd);

// Renews status cell `key` for a request: waits for its running probe, or
// starts one and waits for it, each within the probe's bound. A cell whose
// last probe overran keeps its value (2) and is probed in the background,
// unless read-ahead is off (one probe at a time).
void renew(Scheduler& s, StatusTable& t, ProbeKey key);

// Read-ahead from the object `at` on (off when s.read_ahead is false).
void start_read_ahead(Scheduler& s, const OidSuffix& at);

// Runs `program` with `args` as a child of the loop and waits for it within
// `bound_ms`; its output in `text` (any bytes, at most kCaptureMaxBytes).
// Returns its exit status when it exited having written at least one byte;
// -1 when it could not be started, wrote nothing, was ended by a signal,
// overran its bound or wrote more than kCaptureMaxBytes. The child's end, not
// the end of its output, ends the capture.
int capture_output(Scheduler& s, StatusTable& t, const char* program,
                   std::span<const char* const> args, int bound_ms, std::string& text);

// capture_output of the section lister with "--list_sections", within kListerBoundMs.
int run_lister(Scheduler& s, StatusTable& t, std::string& text);

// Kills every child and stops read-ahead; what they find is not stored.
// Before the rows are freed.
void kill_all(Scheduler& s);

// At the end of input: kill_all, then reaps for at most kEndReapMs (the
// guard kills whatever is left when the agent exits).
void end_children(Scheduler& s, StatusTable& t);

}  // namespace status_agent
