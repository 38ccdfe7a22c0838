#pragma once
// An agent on fake children (fake_children.h) and a listing given as text,
// and a way to ask it one request. For unit tests and fuzzers.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service-status-agent/agent.h"
#include "service-status-agent/fake_children.h"

namespace status_agent::fake {

inline std::string listing;
inline int lister_status = 0;
inline int lister_runs = 0;

inline int list_sections(Scheduler&, StatusTable&, std::string& text) {
  ++lister_runs;
  text = listing;
  return lister_status;
}

// An agent on `text` whose scheduler has `cpus` CPUs; loaded, as at start.
inline void make_agent(Agent& a, const std::string& text, int cpus = 1) {
  listing = text;
  lister_status = 0;
  lister_runs = 0;
  a.sched.ops = ops();
  a.sched.cpus = cpus;
  a.list_sections = list_sections;
  reload_tables(a);
}

// The whole answer to one get or getnext of `oid`, or "NONE\n".
inline std::string ask(Agent& a, bool next, const std::string& oid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  const bool ok = answer_request(a, next, (oid + "\n").c_str(), out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return ok ? s : "NONE\n";
}

// run_agent from the start, the listing `text` and requests `input` on a
// pipe; the exit status and, in `answers`, everything written.
inline int run_on(Agent& a, const std::string& text, const std::string& input,
                  std::string& answers) {
  a.sched.ops = ops();
  a.sched.cpus = 1;
  listing = text;
  lister_runs = 0;
  a.list_sections = list_sections;
  int p[2];
  if (pipe(p) != 0 ||
      write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    fail("no pipe for the input");
  }
  close(p[1]);
  lineproto::LineReader in;
  in.fd = p[0];
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  const int status = run_agent(a, in, out);
  fclose(out);
  close(p[0]);
  answers.assign(buf, len);
  free(buf);
  return status;
}

}  // namespace status_agent::fake
