/*
 * Runs the status agent: a blocking first load of the tables, then a loop that either waits in the
 * prober's tend for input or for the next reload moment, or answers one request. Reloads move from
 * Idle to Listing (lister running), then to Listed (its output captured, waiting until no walk is
 * under way or the reload is late and a walk starts), and back to Idle once the new rows replace
 * the old. All times come from the prober's clock.
 */
#include "service-status-agent/agent.h"

#include <algorithm>
#include <cinttypes>

#include "common/text_cut.h"
#include "service-status-agent/loader.h"

namespace status_agent {

namespace {

int64_t now_of(const Agent& a) { return a.prober.children.ops.clock(); }

void replace_tables(Agent& a, int status, const std::string& text) {
  // The probes are killed before the rows they belong to are freed.
  kill_probes(a.prober);  // running probes belong to rows that go away
  free_tables(a.table);
  load_listing(a.table, status, text);
}

void begin_reload(Agent& a, int64_t due) {
  a.reload_due_ms = due;
  a.last_reload_ms = now_of(a);
  a.listed_status = -1;
  a.listed_text.clear();
  // Not started counts as a failed load, which empties the table.
  a.reload = start_lister(a.prober) == 0 ? Reload::Listing : Reload::Listed;
}

void finish_reload(Agent& a) {
  replace_tables(a, a.listed_status, a.listed_text);
  // Swapping with an empty string releases the captured listing's memory, which clear would keep.
  std::string().swap(a.listed_text);
  a.reload = Reload::Idle;
}

// When reload_step has something to do between requests, or kNever.
int64_t reload_wake(const Agent& a) {
  switch (a.reload) {
    case Reload::Listing:
      return kNever;  // the lister's end wakes the loop
    case Reload::Listed:
      return a.last_active_ms + kQuietMs;
    case Reload::Idle:
      break;
  }
  // The earliest moment when both conditions hold: strictly past the interval, matching the > test
  // in reload_step, and quiet. For example, with last_reload 0 and last_active 599500, the wake is
  // max(600001, 600500) = 600500.
  return std::max(a.last_reload_ms + kReloadIntervalMs + 1, a.last_active_ms + kQuietMs);
}

}  // namespace

bool starts_walk(const char* oid_line) {
  int32_t n[3];
  const int length = lineproto::parse_oid_numbers(kBaseOid, oid_line, n, 3);
  for (int i = 0; i < 3; ++i) {
    // A number that ends the OID, or is below 1, sorts before the first object; one above 1 sorts
    // after it. B.1 returns true and B.2 returns false; an OID outside the base (length -1)
    // returns false.
    if (length == i || n[i] < 1) return length >= 0;
    if (n[i] > 1) return false;
  }
  return false;
}

void load_tables(Agent& a) {
  begin_reload(a, now_of(a));
  // Each pass waits at most until the lister's bound, where it is killed.
  while (a.reload == Reload::Listing && !take_listing(a.prober, a.listed_status, a.listed_text)) {
    // No input descriptor is watched during the start-up load; tend only moves the lister on.
    tend(a.prober, a.table, -1, kNever);
  }
  finish_reload(a);
}

void reload_step(Agent& a, bool walk_start) {
  if (a.reload == Reload::Listing && take_listing(a.prober, a.listed_status, a.listed_text)) {
    a.reload = Reload::Listed;
  }
  const int64_t now = now_of(a);
  const bool quiet = now - a.last_active_ms >= kQuietMs;
  switch (a.reload) {
    case Reload::Listing:
      break;
    case Reload::Listed:
      // Inside a walk the rows never change: a walk reads one listing.
      if (quiet || (walk_start && now - a.reload_due_ms > kReloadLateMs)) finish_reload(a);
      break;
    case Reload::Idle: {
      const int64_t due = a.last_reload_ms + kReloadIntervalMs;
      // A due reload starts only when no walk is under way, when a walk is starting, or when it is
      // more than kReloadLateMs overdue.
      if (now > due && (quiet || walk_start || now - due > kReloadLateMs)) begin_reload(a, due);
      break;
    }
  }
}

void print_value(const Found& f, FILE* out) {
  if (f.text != nullptr) {
    fputs("string\n", out);
    fwrite(f.text->data(), 1, common::cut_length(*f.text), out);
    fputc('\n', out);
  } else {
    fprintf(out, "integer\n%" PRId32 "\n", f.status != nullptr ? f.status->value : f.number);
  }
}

bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out) {
  int32_t n[5];
  const int length = lineproto::parse_oid_numbers(kBaseOid, oid_line, n, 5);
  if (length < 0) return false;
  // length keeps the full count of numbers, so the lookups can tell an OID with more than five
  // numbers from one that stops at five.
  OidSuffix s{n[0], n[1], n[2], n[3], n[4], length};
  Found f;
  if ((next ? find_next_cell(a.table, s, f) : find_cell(a.table, s, f)) != 0) return false;
  if (f.status != nullptr && is_stale(*f.status, now_of(a))) {
    if (next) start_read_ahead(a.prober, s);
    renew(a.prober, a.table, f.key);
  }
  fprintf(out, "%s.%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32, kBaseOid, s.table, s.entry,
          s.column, s.index1);
  if (s.index2 != 0) fprintf(out, ".%" PRId32, s.index2);
  fputc('\n', out);
  print_value(f, out);
  return true;
}

int run_agent(Agent& a, lineproto::LineReader& in, FILE* out) {
  load_tables(a);
  a.last_active_ms = now_of(a);
  lineproto::Request req;
  int rc = 1;
  while (!a.prober.children.parent_gone) {
    if (!lineproto::request_ready(in)) {
      if (tend(a.prober, a.table, in.fd, reload_wake(a))) lineproto::fill(in);
      reload_step(a, false);
      continue;
    }
    rc = lineproto::next_request(in, req);
    if (rc != 1) break;
    const bool next = req.command == lineproto::Command::GetNext;
    // last_active_ms is set both before and after answering, so neither a slow answer nor the
    // request's arrival time can make the agent look quiet.
    reload_step(a, next && starts_walk(req.oid.c_str()));
    a.last_active_ms = now_of(a);
    if (!lineproto::answer_by_protocol(req, out)) {
      if (!answer_request(a, next, req.oid.c_str(), out)) fputs("NONE\n", out);
      fflush(out);
    }
    a.last_active_ms = now_of(a);
  }
  end_children(a.prober);
  // If the parent goes before any request is read, rc is still 1, so the exit status is 1.
  return rc == 0 ? 0 : 1;
}

}  // namespace status_agent
