#include "agent.h"

#include <cinttypes>

#include "lineproto/protocol.h"
#include "loader.h"
#include "scheduler.h"

namespace status_agent {

void reload_tables(Agent& a) {
  // Running probes would store into rows that go away.
  if (a.table.scheduler != nullptr) stop_all_probes(*a.table.scheduler);
  free_tables(a.table);
  load_tables(a.table, a.run_lister != nullptr ? a.run_lister : run_section_lister);
}

void reload_check(Agent& a) {
  const int64_t t = a.table.clock();
  if (t - a.last_reload_ms > kReloadIntervalMs) {
    reload_tables(a);
    a.last_reload_ms = t;
  }
}

void print_value(const Cell& cell, FILE* out) {
  switch (cell.kind) {
    case CellKind::Integer:
    case CellKind::Int:
      fprintf(out, "integer\n%" PRId32 "\n", static_cast<int32_t>(cell.value));
      break;
    case CellKind::Counter:
      fprintf(out, "counter\n%" PRIu32 "\n", static_cast<uint32_t>(cell.value));
      break;
    case CellKind::Counter64:
      // snmpd keeps only the low 32 bits of a "counter".
      fprintf(out, "counter64\n%" PRIu64 "\n", cell.value);
      break;
    case CellKind::String:
      fputs("string\n", out);
      fwrite(cell.text.data(), 1, cell.text.size(), out);
      fputc('\n', out);
      break;
  }
}

bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out) {
  int32_t n[5];
  const int length = lineproto::parse_oid_numbers(kBaseOid, oid_line, n, 5);
  if (length < 0) return false;
  OidSuffix s{n[0], n[1], n[2], n[3], n[4], length};
  if (next && a.table.scheduler != nullptr) {
    // A stale answer starts the probes of the stale cells behind it as well.
    OidSuffix at = s;
    CellRow* row = nullptr;
    Cell* found = nullptr;
    if (peek_next_cell(a.table, at, row, found) == 0 && is_stale(a.table, *found)) {
      start_read_ahead(*a.table.scheduler, a.table, at, *row, *found);
    }
  }
  const Cell* cell = nullptr;
  const int rc = next ? get_next_cell(a.table, s, cell) : get_cell(a.table, s, cell);
  if (rc != 0) return false;
  if (s.index2 != 0) {
    fprintf(out, "%s.%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32 "\n", kBaseOid,
            s.table, s.entry, s.column, s.index1, s.index2);
  } else {
    fprintf(out, "%s.%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32 "\n", kBaseOid, s.table, s.entry,
            s.column, s.index1);
  }
  print_value(*cell, out);
  return true;
}

int run_agent(Agent& a, lineproto::LineReader& in, FILE* out) {
  reload_tables(a);  // last_reload_ms stays 0
  const int status = lineproto::serve(
      in, out, [&a] { reload_check(a); },
      [&a](bool next, const char* oid_line, FILE* o) {
        return answer_request(a, next, oid_line, o);
      },
      [&a, &in] {
        if (a.table.scheduler != nullptr && in.fd >= 0) {
          wait_for_input(*a.table.scheduler, a.table, in.fd);
        }
      });
  if (a.table.scheduler != nullptr) stop_all_probes(*a.table.scheduler);
  return status;
}

int run_agent(Agent& a, FILE* in, FILE* out) {
  lineproto::LineReader reader{in, {}};
  return run_agent(a, reader, out);
}

}  // namespace status_agent
