#pragma once
// The agent's loop: the first load, the periodic reload, typed answers to
// get and getnext under its base OID, and every wait in between through the
// prober's one loop. The reload's schedule is the README's
// ("Reloads and walks").

#include <cstdint>
#include <cstdio>
#include <string>

#include "lineproto/protocol.h"
#include "service-status-agent/prober.h"
#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr char kBaseOid[] = ".1.3.6.1.4.1.61492.4.2.1.2";
inline constexpr int64_t kReloadIntervalMs = 600000;
// Neither a request nor an answer for this long: no walk is under way.
inline constexpr int64_t kQuietMs = 1000;
// Past this lateness a walk start also puts the new rows in.
inline constexpr int64_t kReloadLateMs = 60000;

enum class Reload { Idle, Listing, Listed };

struct Agent {
  StatusTable table;
  Prober prober;               // its clock is the agent's clock
  int64_t last_reload_ms = 0;  // when the last reload, the start-up load included, began
  int64_t last_active_ms = 0;  // when the last request came or the last answer was written
  Reload reload = Reload::Idle;
  int64_t reload_due_ms = 0;  // Listing, Listed: when that reload fell due
  int listed_status = -1;     // Listed: the lister's capture result and output
  std::string listed_text;
};

// The start-up load: runs the lister and waits for it (within its bound).
void load_tables(Agent& a);

// Whether a getnext of `oid_line` comes before the first object, B.1.1.1.1:
// the start of a walk of the agent's subtree or of its first table.
bool starts_walk(const char* oid_line);

// Moves a due reload on: starts the lister, or puts its rows in, when the
// moment has come; `walk_start` when a getnext that starts a walk has come.
void reload_step(Agent& a, bool walk_start);

// Writes the type and value lines of what `f` found.
void print_value(const Found& f, FILE* out);

// Answers a get (next false) or getnext of `oid_line` with its three lines,
// renewing a stale status first; false, having written nothing, when there
// is no such object.
bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out);

// The first load, then requests from `in` until it ends or the process that
// started the agent has gone; the exit status (0, or 1 when the input ends
// inside a request or that process has gone). At the end every child is
// killed.
int run_agent(Agent& a, lineproto::LineReader& in, FILE* out);

}  // namespace status_agent
