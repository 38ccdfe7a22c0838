#include "service-status-agent/agent.h"

#include <cinttypes>

#include "service-status-agent/loader.h"

namespace status_agent {

void reload_tables(Agent& a) {
  kill_all(a.sched);  // running probes belong to rows that go away
  free_tables(a.table);
  a.last_reload_ms = a.sched.ops.clock();
  std::string text;
  const int status = a.list_sections(a.sched, a.table, text);
  load_listing(a.table, status, text);
}

void reload_check(Agent& a) {
  if (a.sched.ops.clock() - a.last_reload_ms > kReloadIntervalMs) reload_tables(a);
}

void print_value(const Cell& cell, FILE* out) {
  if (cell.kind == CellKind::String) {
    fputs("string\n", out);
    fwrite(cell.text.data(), 1, cell.text.size(), out);
    fputc('\n', out);
  } else {
    fprintf(out, "integer\n%" PRId32 "\n", cell.value);
  }
}

bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out) {
  int32_t n[5];
  const int length = lineproto::parse_oid_numbers(kBaseOid, oid_line, n, 5);
  if (length < 0) return false;
  OidSuffix s{n[0], n[1], n[2], n[3], n[4], length};
  Found f;
  if ((next ? find_next_cell(a.table, s, f) : find_cell(a.table, s, f)) != 0) return false;
  if (is_stale(*f.cell, a.sched.ops.clock())) {
    if (next) start_read_ahead(a.sched, s);
    renew(a.sched, a.table, f.key);
  }
  if (s.index2 != 0) {
    fprintf(out, "%s.%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32 "\n", kBaseOid,
            s.table, s.entry, s.column, s.index1, s.index2);
  } else {
    fprintf(out, "%s.%" PRId32 ".%" PRId32 ".%" PRId32 ".%" PRId32 "\n", kBaseOid, s.table, s.entry,
            s.column, s.index1);
  }
  print_value(*f.cell, out);
  return true;
}

int run_agent(Agent& a, lineproto::LineReader& in, FILE* out) {
  reload_tables(a);
  lineproto::Request req;
  int rc;
  for (;;) {
    while (!lineproto::request_ready(in)) {
      if (tend(a.sched, a.table, in.fd)) lineproto::fill(in);
    }
    rc = lineproto::next_request(in, req);
    if (rc != 1) break;
    reload_check(a);
    if (lineproto::answer_by_protocol(req, out)) continue;
    if (!answer_request(a, req.command == lineproto::Command::GetNext, req.oid.c_str(), out)) {
      fputs("NONE\n", out);
    }
    fflush(out);
  }
  end_children(a.sched, a.table);
  return rc == 0 ? 0 : 1;
}

}  // namespace status_agent
