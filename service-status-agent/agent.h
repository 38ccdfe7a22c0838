#pragma once
// The agent's command loop: the first load, the periodic reload, and typed
// answers to get and getnext under its base OID.

#include <cstdint>
#include <cstdio>
#include <string>

#include "lineproto/protocol.h"
#include "status_table.h"

namespace status_agent {

inline constexpr char kBaseOid[] = ".1.3.6.1.4.1.61492.4.2.1.2";
inline constexpr int64_t kReloadIntervalMs = 600000;

struct Agent {
  StatusTable table;  // with the clock and probe seams
  // now_ms just before the last periodic reload; 0 at start, so the first
  // command line reloads again.
  int64_t last_reload_ms = 0;
  int (*run_lister)(std::string& text) = nullptr;  // seam; null runs the real lister
};

// Rebuilds the table from the lister; a failed load leaves it empty.
void reload_tables(Agent& a);

// Runs before every command line: reloads when more than kReloadIntervalMs
// have passed since the last reload (a clock set back does not count).
void reload_check(Agent& a);

// Writes the type and value lines of `cell`.
void print_value(const Cell& cell, FILE* out);

// Answers a get (next false) or getnext of `oid_line` with its three lines;
// false, having written nothing, when there is no such object.
bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out);

// The first load, then requests from `in` until it ends; returns the exit
// status. With a scheduler and a descriptor reader, running probes are tended
// while no request is waiting; every probe still running at the end is killed.
int run_agent(Agent& a, lineproto::LineReader& in, FILE* out);
int run_agent(Agent& a, FILE* in, FILE* out);

}  // namespace status_agent
