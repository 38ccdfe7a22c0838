#pragma once
// The probe policy: which children run when, and what they store, as the
// README's "Probes" tells; the agent's one way to its children.

#include <cstdint>
#include <string>

#include "service-status-agent/child_set.h"
#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr int kMaxProbes = 16;
// How long a probe may run before its process group is killed.
inline constexpr int kProbeBoundMs = 5000;
inline constexpr int kLookMs = 25;
// The most processes whose /proc files one look reads (whole trees).
inline constexpr int kTreeBudget = 32;
inline constexpr int kHungGraceMs = 1000;
// Past its grace, a hung cell's probe is given up on once this many reads in
// a row (kIdleReads × kLookMs) found its tree idle.
inline constexpr int kIdleReads = 8;
// How long a request waits for a killed probe to go when it needs its place
// under the cap; past it (a probe stuck where SIGKILL cannot reach) the
// request reads -1, as when no process could be made.
inline constexpr int kRoomWaitMs = 1000;
// At the end, how long killed children are waited for at most.
inline constexpr int kEndReapMs = 1000;

struct Probe {
  ProbeKey key;
  bool awaited = false;
  int64_t started_ms = 0;
  bool judged = false;    // a hung cell's awaited probe: its tree is read every look
  bool busy = true;       // its tree wanted a CPU when last read; until then, true
  int busy_reads = 0;     // the reads in a row that found it busy
  int idle_reads = 0;     // the reads in a row that found it idle
  int64_t demand_ms = 0;  // its tree's demand when last read (0 at its start)
  int64_t read_ms = 0;    // when it was last read (its start until then)
};

struct Prober {
  ChildSet children;
  std::vector<Probe> probes;
  int cpus = 1;
  int max_probes = kMaxProbes;
  bool read_ahead = true;  // false: one probe at a time, each inside its request
  bool reading_ahead = false;
  OidSuffix cursor;  // read-ahead goes on behind this object
  int64_t last_look_ms = 0;
  size_t next_tree = 0;  // where the next look's reading of trees begins
};

// The status value for a probe's wait status: exit 0 gives 1, exit 1 gives
// 0, any other exit (127, could not be run, included) or a signal gives 2;
// -1 (no process could be made, or it could not be waited for) gives -1.
int32_t status_from_wait(int wait_status);

// The CPUs this process may run on (its affinity), at least 1.
int usable_cpus();

// A prober on real children, sized to usable_cpus().
void init_prober(Prober& p);

// Stores what ended, looks at the probes when a look is due, then waits once
// (tend_children) until `input_fd` is readable, a child ends, a deadline,
// the next look or `wake_ms` passes. True when `input_fd` is readable or
// has hung up.
bool tend(Prober& p, StatusTable& t, int input_fd, int64_t wake_ms);

// Renews status `key` for a request: waits for its probe (started now
// unless running), as the policy says.
void renew(Prober& p, StatusTable& t, ProbeKey key);

// Read-ahead from the object `at` on (nothing when read-ahead is off).
void start_read_ahead(Prober& p, const OidSuffix& at);

// Kills every probe and ends read-ahead; nothing they find is stored.
// Before the rows are freed.
void kill_probes(Prober& p);

// Starts the section lister in the background: 0, or -1 when it could not
// be started.
int start_lister(Prober& p);

// Once the lister has ended: true, with its capture_result and output.
bool take_listing(Prober& p, int& status, std::string& text);

// Kills every child and waits up to kEndReapMs for them to go; then what
// probes left behind (ChildOps::end_orphans).
void end_children(Prober& p);

}  // namespace status_agent
