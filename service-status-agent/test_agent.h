#pragma once
// An agent on fake children (fake_children.h) and a listing given as text,
// and a way to ask it one request. For unit tests and fuzzers.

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

}  // namespace status_agent::fake
