#pragma once
// An agent on fake children (test_fake_children.h), whose lister prints
// fake::listing, and a way to ask it one request. For unit tests and fuzzers.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service-status-agent/agent.h"
#include "service-status-agent/test_fake_children.h"

namespace status_agent::fake {

// An agent on `text` whose prober has `cpus` CPUs; loaded, as at start.
inline void make_agent(Agent& a, const std::string& text, int cpus = 1) {
  listing = text;
  a.prober.children.ops = ops();
  a.prober.cpus = cpus;
  load_tables(a);
  a.last_active_ms = now;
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
// pipe; the exit status and, in `answers`, everything written. With
// `input_at` (on the fake clock), the input arrives only then: the pipe
// stands in for kInputFd (whatever held that number is put back after).
inline int run_on(Agent& a, const std::string& text, const std::string& input, std::string& answers,
                  int64_t input_at = -1) {
  a.prober.children.ops = ops();
  a.prober.cpus = 1;
  listing = text;
  int p[2];
  if (pipe(p) != 0 ||
      write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    fail("no pipe for the input");
  }
  close(p[1]);
  const int saved = input_at >= 0 ? fcntl(kInputFd, F_DUPFD_CLOEXEC, 600) : -1;
  if (input_at >= 0) {
    if (dup2(p[0], kInputFd) != kInputFd) fail("no input descriptor");
    close(p[0]);
    p[0] = kInputFd;
    input_at_ms = input_at;
  }
  lineproto::LineReader in;
  in.fd = p[0];
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  const int status = run_agent(a, in, out);
  fclose(out);
  close(p[0]);
  if (saved >= 0) {
    dup2(saved, kInputFd);
    close(saved);
  }
  input_at_ms = -1;
  answers.assign(buf, len);
  free(buf);
  return status;
}

}  // namespace status_agent::fake
