#pragma once
// The probe policy: which status probes run when, and what they store.
//
// A request waits only for the probe of the status it answers with (the
// awaited probe). A getnext that answers with a stale status also reads
// ahead: the stale statuses after it are probed too, as they are admitted.
// Every probe, awaited or not, counts against kMaxProbes until it is reaped,
// killed ones included.
//
// A probe's value must not depend on what else the agent runs. So every
// kLookMs the agent reads what each probe's process tree wants of a CPU
// (the time its threads ran or waited to run, tree_demand_ms): a probe is
// busy when that grew by a quarter of the time since the last look, or it
// has just started. A probe is read ahead only
// while fewer probes are busy than the agent has CPUs; and when more are
// busy than there are CPUs, the youngest busy probes that no request waits
// for are killed, store nothing, and are probed again when asked for. So a
// probe that runs to its end or its bound had a CPU whenever it wanted one:
// what it finds, "overran" included, is stored, whoever started it.
//
// A status whose last probe overran (hung) gives its new probe
// kHungGraceMs from that probe's start, longer while the probe is busy;
// after that the request reads 2 at once and the probe goes on in the
// background. With read-ahead off, every probe runs inside its request.

#include <cstdint>

#include "service-status-agent/child_set.h"
#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr int kMaxProbes = 16;
// How long a probe may run before its process group is killed.
inline constexpr int kProbeBoundMs = 5000;
inline constexpr int kLookMs = 25;
inline constexpr int kHungGraceMs = 1000;
// How long a request waits for a killed probe to go when it needs its place
// under the cap; past it (a probe stuck where SIGKILL cannot reach) the
// request reads -1, as when no process could be made.
inline constexpr int kRoomWaitMs = 1000;

struct Probe {
  ProbeKey key;
  bool awaited = false;
  bool busy = true;  // a probe that is starting wants a CPU
  int64_t started_ms = 0;
  int64_t demand_ms = -1;  // at the last look; -1: not looked at yet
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
};

// The status value for a probe's wait status: exit 0 gives 1, exit 1 gives
// 0, any other exit (127, could not be run, included) or a signal gives 2;
// -1 (no process could be made, or it could not be waited for) gives -1.
int32_t status_from_wait(int wait_status);

// The CPUs this process may run on (its affinity), at least 1.
int usable_cpus();

// A prober on real children, sized to usable_cpus(), with a guard.
void init_prober(Prober& p);

// Stores what ended, looks at the probes when a look is due, then waits
// once (tend_children) until `input_fd` is readable, a child ends, a
// deadline, the next look or `wake_ms` passes. True when `input_fd` is
// readable or has hung up. Ends of children that are not probes stay in
// p.children.ended.
bool tend(Prober& p, StatusTable& t, int input_fd, int64_t wake_ms);

// Renews status `key` for a request: waits for its probe (started now
// unless running), as the policy above says.
void renew(Prober& p, StatusTable& t, ProbeKey key);

// Read-ahead from the object `at` on (nothing when read-ahead is off).
void start_read_ahead(Prober& p, const OidSuffix& at);

// Kills every probe and ends read-ahead; nothing they find is stored.
// Before the rows are freed.
void kill_probes(Prober& p);

}  // namespace status_agent
