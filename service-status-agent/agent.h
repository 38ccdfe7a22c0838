#pragma once
// The agent's loop: the first load, the periodic reload, typed answers to
// get and getnext under its base OID, and every wait in between through the
// prober's one loop.
//
// A reload falls due kReloadIntervalMs after the last one began. It waits
// for a quiet moment, so that one walk reads one listing: the lister is
// started in the background once no request has come for kQuietMs, or at a
// getnext that starts a walk, and the rows it lists replace the table at
// the next such moment; at most kReloadLateMs after it fell due, both
// happen at the next request whatever comes.

#include <cstdint>
#include <cstdio>
#include <string>

#include "lineproto/protocol.h"
#include "service-status-agent/prober.h"
#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr char kBaseOid[] = ".1.3.6.1.4.1.61492.4.2.1.2";
inline constexpr int64_t kReloadIntervalMs = 600000;
inline constexpr int64_t kQuietMs = 1000;
inline constexpr int64_t kReloadLateMs = 60000;
// The longest name served; longer ones are cut, so that no answer line can
// outgrow snmpd's buffer (the MIB's DisplayString).
inline constexpr size_t kMaxNameBytes = 255;
// At the end of input, how long killed children are waited for at most (the
// guard kills whatever is left once the agent has gone).
inline constexpr int kEndReapMs = 1000;

struct Agent {
  StatusTable table;
  Prober prober;                // its clock is the agent's clock
  int64_t last_reload_ms = 0;   // when the last reload, the start-up load included, began
  int64_t last_request_ms = 0;  // when the last request came
  int64_t reload_due_ms = 0;    // when the reload under way fell due
  bool listing = false;         // the lister runs
  bool listed = false;          // it has ended: `listed_status` and `listed_text` wait
  int listed_status = -1;
  std::string listed_text;
};

// The start-up load: runs the lister and waits for it (within its bound).
void load_tables(Agent& a);

// Moves a due reload on, as the header says; `walk_start` when a getnext
// that starts a walk has come.
void reload_step(Agent& a, bool walk_start);

// Writes the type and value lines of what `f` found.
void print_value(const Found& f, FILE* out);

// Answers a get (next false) or getnext of `oid_line` with its three lines,
// renewing a stale status first; false, having written nothing, when there
// is no such object.
bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out);

// The first load, then requests from `in` until it ends; the exit status (0,
// or 1 when the input ends inside a request). Between requests the children
// are tended; at the end they are killed.
int run_agent(Agent& a, lineproto::LineReader& in, FILE* out);

}  // namespace status_agent
