#pragma once
// The agent's loop: the first load, the periodic reload, typed answers to
// get and getnext under its base OID, and every wait in between through the
// scheduler's one loop.

#include <cstdint>
#include <cstdio>
#include <string>

#include "lineproto/protocol.h"
#include "service-status-agent/scheduler.h"
#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr char kBaseOid[] = ".1.3.6.1.4.1.61492.4.2.1.2";
inline constexpr int64_t kReloadIntervalMs = 600000;

struct Agent {
  StatusTable table;
  Scheduler sched;  // its clock is the agent's clock
  // When the last reload, the start-up load included, began.
  int64_t last_reload_ms = 0;
  // Seam: runs the lister as run_lister does.
  int (*list_sections)(Scheduler& s, StatusTable& t, std::string& text) = run_lister;
};

// Kills the running probes, then rebuilds the table from the lister (a failed
// load leaves it empty), and counts as the last reload.
void reload_tables(Agent& a);

// Runs before every command line: reloads when more than kReloadIntervalMs
// have passed since the last reload.
void reload_check(Agent& a);

// Writes the type and value lines of `cell`.
void print_value(const Cell& cell, FILE* out);

// Answers a get (next false) or getnext of `oid_line` with its three lines,
// renewing a stale status cell first; false, having written nothing, when
// there is no such object.
bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out);

// The first load, then requests from `in` until it ends; the exit status (0,
// or 1 when the input ends inside a request). Between requests the children
// are tended; at the end they are killed.
int run_agent(Agent& a, lineproto::LineReader& in, FILE* out);

}  // namespace status_agent
