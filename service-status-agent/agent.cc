#include "service-status-agent/agent.h"

#include <algorithm>
#include <cinttypes>

#include "service-status-agent/loader.h"

namespace status_agent {

namespace {

constexpr uint64_t kListerTag = 1;
const char* const kListerArgs[] = {"--list_sections"};

int64_t now_of(const Agent& a) { return a.prober.children.ops.clock(); }

void replace_tables(Agent& a, int status, const std::string& text) {
  kill_probes(a.prober);  // running probes belong to rows that go away
  free_tables(a.table);
  load_listing(a.table, status, text);
}

// Takes the lister's end when it has come.
void take_listing(Agent& a) {
  std::vector<Ended>& ended = a.prober.children.ended;
  auto it =
      std::find_if(ended.begin(), ended.end(), [](const Ended& e) { return e.tag == kListerTag; });
  if (it == ended.end()) return;
  a.listed_status = capture_result(*it);
  a.listed_text.swap(it->output);
  ended.erase(it);
  a.listing = false;
  a.listed = true;
}

}  // namespace

bool starts_walk(const char* oid_line) {
  int32_t n[3];
  const int length = lineproto::parse_oid_numbers(kBaseOid, oid_line, n, 3);
  for (int i = 0; i < 3; ++i) {
    if (length == i || n[i] < 1) return length >= 0;
    if (n[i] > 1) return false;
  }
  return false;
}

namespace {

// When reload_step has something to do between requests, or kNever.
int64_t reload_wake(const Agent& a) {
  if (a.listing) return kNever;  // the lister's end wakes the loop
  if (a.listed) return a.last_request_ms + kQuietMs;
  return std::max(a.last_reload_ms + kReloadIntervalMs + 1, a.last_request_ms + kQuietMs);
}

}  // namespace

void load_tables(Agent& a) {
  a.last_reload_ms = now_of(a);
  std::string text;
  const int status = capture_output(a.prober.children, kListerTag, kSectionLister, kListerArgs,
                                    kListerBoundMs, text);
  replace_tables(a, status, text);
}

void reload_step(Agent& a, bool walk_start) {
  take_listing(a);
  const int64_t now = now_of(a);
  const int64_t due =
      a.listing || a.listed ? a.reload_due_ms : a.last_reload_ms + kReloadIntervalMs;
  const bool moment =
      walk_start || now - a.last_request_ms >= kQuietMs || now - due > kReloadLateMs;
  if (!moment) return;
  if (a.listed) {
    a.listed = false;
    replace_tables(a, a.listed_status, a.listed_text);
    std::string().swap(a.listed_text);
  } else if (!a.listing && now > due) {
    a.reload_due_ms = due;
    a.last_reload_ms = now;
    // Not started counts as a failed load, which empties the table.
    a.listing = start_child(a.prober.children, kListerTag, kSectionLister, kListerArgs, true,
                            kListerBoundMs) == 0;
    a.listed = !a.listing;
    a.listed_status = -1;
  }
}

void print_value(const Found& f, FILE* out) {
  if (f.text != nullptr) {
    fputs("string\n", out);
    fwrite(f.text->data(), 1, std::min(f.text->size(), kMaxNameBytes), out);
    fputc('\n', out);
  } else {
    fprintf(out, "integer\n%" PRId32 "\n", f.status != nullptr ? f.status->value : f.number);
  }
}

bool answer_request(Agent& a, bool next, const char* oid_line, FILE* out) {
  int32_t n[5];
  const int length = lineproto::parse_oid_numbers(kBaseOid, oid_line, n, 5);
  if (length < 0) return false;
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
  a.last_request_ms = now_of(a);
  lineproto::Request req;
  int rc;
  for (;;) {
    while (!lineproto::request_ready(in)) {
      if (tend(a.prober, a.table, in.fd, reload_wake(a))) lineproto::fill(in);
      reload_step(a, false);
    }
    rc = lineproto::next_request(in, req);
    if (rc != 1) break;
    const bool next = req.command == lineproto::Command::GetNext;
    reload_step(a,
                next && lineproto::parse_oid_numbers(kBaseOid, req.oid.c_str(), nullptr, 0) == 0);
    a.last_request_ms = now_of(a);
    if (lineproto::answer_by_protocol(req, out)) continue;
    if (!answer_request(a, next, req.oid.c_str(), out)) fputs("NONE\n", out);
    fflush(out);
  }
  kill_probes(a.prober);
  kill_children(a.prober.children);  // a reload's lister too
  const int64_t until = now_of(a) + kEndReapMs;
  while (!a.prober.children.children.empty() && now_of(a) < until) {
    tend_children(a.prober.children, -1, until);
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace status_agent
