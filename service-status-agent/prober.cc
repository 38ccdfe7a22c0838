#include "service-status-agent/prober.h"

#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <span>

#include "service-status-agent/loader.h"

namespace status_agent {

namespace {

constexpr uint64_t kListerTag = 1;
const char* const kListerArgs[] = {"--list_sections"};

// Probes are tagged by their key; other children have tags below 2^32.
uint64_t tag_of(ProbeKey k) {
  return static_cast<uint64_t>(static_cast<uint32_t>(k.section)) << 32 |
         static_cast<uint32_t>(k.service);
}

bool is_probe_tag(uint64_t tag) { return tag >> 32 != 0; }

int64_t now_of(const Prober& p) { return p.children.ops.clock(); }

// What the cap counts: every probe child until it is reaped, killed ones too.
int probe_children(const Prober& p) {
  return static_cast<int>(std::count_if(p.children.children.begin(), p.children.children.end(),
                                        [](const Child& c) { return is_probe_tag(c.tag); }));
}

Probe* find_probe(Prober& p, ProbeKey key) {
  auto it =
      std::find_if(p.probes.begin(), p.probes.end(), [&](const Probe& q) { return q.key == key; });
  return it != p.probes.end() ? &*it : nullptr;
}

// Starts the probe of `key`; false (and -1 stored) when it could not be started.
bool start_probe(Prober& p, StatusTable& t, ProbeKey key, bool awaited) {
  const ProbeNames names = probe_names(t, key);
  if (names.section == nullptr) return false;
  const char* args[3] = {names.section, "status", names.service};
  if (start_child(p.children, tag_of(key), "service",
                  std::span<const char* const>(args, names.service ? 3 : 2), false,
                  kProbeBoundMs) != 0) {
    if (Status* st = find_status(t, key)) store_status(*st, -1, false, now_of(p));
    return false;
  }
  p.probes.push_back(
      {.key = key, .awaited = awaited, .started_ms = now_of(p), .read_ms = now_of(p)});
  return true;
}

// Kills probe i; what it would have found is never stored.
void drop(Prober& p, size_t i) {
  kill_tag(p.children, tag_of(p.probes[i].key));
  p.probes.erase(p.probes.begin() + static_cast<ptrdiff_t>(i));
}

// Drops the youngest probe that no request waits for (with `busy_only`, one
// found busy twice in a row: a start-up's burst is no evidence); false when
// there is none.
bool drop_youngest(Prober& p, bool busy_only) {
  for (size_t i = p.probes.size(); i-- > 0;) {
    if (!p.probes[i].awaited && (p.probes[i].busy_reads >= 2 || !busy_only)) {
      drop(p, i);
      return true;
    }
  }
  return false;
}

void store_ended(Prober& p, StatusTable& t) {
  std::erase_if(p.children.ended, [&](const Ended& e) {
    auto it = std::find_if(p.probes.begin(), p.probes.end(),
                           [&](const Probe& q) { return tag_of(q.key) == e.tag; });
    if (it == p.probes.end()) return false;
    if (Status* st = find_status(t, it->key)) {
      store_status(*st, e.overran ? 2 : status_from_wait(e.wait_status), e.overran, now_of(p));
    }
    p.probes.erase(it);
    return true;
  });
}

// Reads what probe q's process tree wants of a CPU: busy when that grew by
// a quarter of the time since it was last read. Takes from `budget` the
// processes it read.
void read_tree(Prober& p, Probe& q, int64_t now, int& budget) {
  const int64_t span = now - q.read_ms;
  if (span < kLookMs) return;  // too short to tell
  const Child* c = find_child(p.children, tag_of(q.key));
  int processes = 1;
  const int64_t cpu = c != nullptr ? p.children.ops.demand_ms(c->pid, processes) : -1;
  budget -= std::max(processes, 1);
  q.busy = cpu >= 0 && (cpu - q.demand_ms) * 4 >= span;
  q.busy_reads = q.busy ? q.busy_reads + 1 : 0;
  q.idle_reads = q.busy ? 0 : q.idle_reads + 1;
  if (cpu >= 0) q.demand_ms = cpu;
  q.read_ms = now;
}

// Asks the kernel how many tasks want a CPU. While one is free, read-ahead
// takes what is free. Only while every CPU is wanted are the probes' trees
// read, within kTreeBudget processes a look, round robin, to find the busy
// ones: read-ahead takes the CPUs that no busy probe wants, and while more
// probes are busy than there are CPUs, the youngest busy ones that no
// request waits for are killed.
void look(Prober& p, StatusTable& t, int64_t now) {
  p.last_look_ms = now;
  const int runnable = p.children.ops.runnable();
  // The agent runs as it asks; unreadable counts as every CPU taken.
  const int wanting = runnable < 0 ? p.cpus + 1 : std::max(runnable - 1, 0);
  const bool full = wanting >= p.cpus;
  int budget = kTreeBudget;
  // The judged probe every look; then, while every CPU is wanted, probes
  // never read (they count as busy until they are), then the rest in turn.
  for (Probe& q : p.probes) {
    if (q.judged || (full && q.read_ms == q.started_ms && budget > 0)) read_tree(p, q, now, budget);
  }
  const size_t n = p.probes.size();
  for (size_t i = 0; full && i < n && budget > 0; ++i) {
    Probe& q = p.probes[(p.next_tree + i) % n];
    if (!q.judged) read_tree(p, q, now, budget);
    if (budget <= 0) p.next_tree = (p.next_tree + i + 1) % n;
  }
  int busy = static_cast<int>(
      std::count_if(p.probes.begin(), p.probes.end(), [](const Probe& q) { return q.busy; }));
  while (full && busy > p.cpus && drop_youngest(p, true)) --busy;
  int room = full ? p.cpus - busy : p.cpus - wanting;
  while (p.reading_ahead && room > 0 && probe_children(p) < p.max_probes) {
    Found f;
    if (find_next_cell(t, p.cursor, f) != 0) {
      p.reading_ahead = false;
    } else if (f.status != nullptr && is_stale(*f.status, now) && find_probe(p, f.key) == nullptr &&
               start_probe(p, t, f.key, false)) {
      --room;
    }
  }
}

// Whether a look is due, and the wake time that brings the next one.
bool looking(const Prober& p) { return !p.probes.empty() || p.reading_ahead; }

}  // namespace

int32_t status_from_wait(int wait_status) {
  if (wait_status == -1) return -1;
  if (!WIFEXITED(wait_status)) return 2;
  return WEXITSTATUS(wait_status) == 0 ? 1 : WEXITSTATUS(wait_status) == 1 ? 0 : 2;
}

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void init_prober(Prober& p) {
  p = Prober{};
  p.cpus = usable_cpus();
}

bool tend(Prober& p, StatusTable& t, int input_fd, int64_t wake_ms) {
  store_ended(p, t);
  const int64_t now = now_of(p);
  if (looking(p) && now - p.last_look_ms >= kLookMs) look(p, t, now);
  const int64_t wake = looking(p) ? std::min(wake_ms, p.last_look_ms + kLookMs) : wake_ms;
  const bool input = tend_children(p.children, input_fd, wake);
  store_ended(p, t);
  return input;
}

void renew(Prober& p, StatusTable& t, ProbeKey key) {
  const Status* st = find_status(t, key);
  if (st == nullptr) return;
  const bool hung = st->hung && p.read_ahead;
  if (find_probe(p, key) == nullptr) {
    if (probe_children(p) >= p.max_probes) drop_youngest(p, false);
    // The killed one counts until it has gone: wait for that, within a bound.
    const int64_t until = now_of(p) + kRoomWaitMs;
    while (probe_children(p) >= p.max_probes && now_of(p) < until && !p.children.parent_gone) {
      tend(p, t, -1, until);
    }
    if (probe_children(p) >= p.max_probes) {
      if (Status* full = find_status(t, key)) store_status(*full, -1, false, now_of(p));
      return;
    }
    if (!start_probe(p, t, key, true)) return;
  }
  // Each pass waits at most until the next look or the probe's deadline.
  while (Probe* q = find_probe(p, key)) {
    q->awaited = true;
    if (hung && !q->judged) {
      q->judged = true;
      q->idle_reads = 0;  // judged afresh, by reads of its own
    }
    const int64_t grace_end = q->started_ms + kHungGraceMs;
    const bool in_grace = now_of(p) < grace_end;
    // Idle for kIdleReads in a row: a child that just ended takes its wait
    // time with it, and a wait for the disk counts no CPU at all.
    if ((hung && q->idle_reads >= kIdleReads && !in_grace) || p.children.parent_gone) {
      q->awaited = false;  // goes on in the background
      return;
    }
    // Past the grace, the next look (or the probe's end) wakes the loop.
    tend(p, t, -1, hung && in_grace ? grace_end : kNever);
  }
}

void start_read_ahead(Prober& p, const OidSuffix& at) {
  if (!p.read_ahead) return;
  p.cursor = at;
  p.reading_ahead = true;
}

void kill_probes(Prober& p) {
  while (!p.probes.empty()) drop(p, p.probes.size() - 1);
  std::erase_if(p.children.ended, [](const Ended& e) { return is_probe_tag(e.tag); });
  p.reading_ahead = false;
}

int start_lister(Prober& p) {
  return start_child(p.children, kListerTag, kSectionLister, kListerArgs, true, kListerBoundMs);
}

bool take_listing(Prober& p, int& status, std::string& text) {
  auto it = std::find_if(p.children.ended.begin(), p.children.ended.end(),
                         [](const Ended& e) { return e.tag == kListerTag; });
  if (it == p.children.ended.end()) return false;
  status = capture_result(*it);
  text.swap(it->output);
  p.children.ended.erase(it);
  return true;
}

void end_children(Prober& p) {
  kill_probes(p);
  kill_children(p.children);  // a reload's lister too
  const int64_t until = now_of(p) + kEndReapMs;
  while (!p.children.children.empty() && now_of(p) < until) {
    tend_children(p.children, -1, until);
  }
  p.children.ops.end_orphans(kEndReapMs);  // what probes left behind
}

}  // namespace status_agent
