#pragma once
// Helpers for the tests that run real children: a capture through the
// agent's loop, and waits for processes to go, each bounded.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "service-status-agent/child_set.h"

namespace status_agent::test {

// A child's output, through the agent's loop: its capture_result; -2 when
// its bound has not ended it 5 s past the bound (it is killed then).
inline int capture(const char* program, std::span<const char* const> args, int bound_ms,
                   std::string& text) {
  ChildSet s;
  text.clear();
  if (start_child(s, 1, program, args, true, bound_ms) != 0) return -1;
  const int64_t give_up = s.ops.clock() + bound_ms + 5000;
  while (s.ended.empty() && s.ops.clock() < give_up) tend_children(s, -1, give_up);
  if (s.ended.empty()) {
    kill_children(s);
    const int64_t until = s.ops.clock() + 1000;
    while (!s.children.empty() && s.ops.clock() < until) tend_children(s, -1, until);
    return -2;
  }
  const int result = capture_result(s.ended[0]);
  text.swap(s.ended[0].output);
  return result;
}

// Gone, or a zombie waiting for a parent that is not us.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  return s.empty() || s.find(") Z") != std::string::npos;
}

// Reads the pid that a child wrote to `path`, waiting up to 5 s for it.
inline pid_t pid_from(const std::string& path) {
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid <= 0; ++i) {
    std::ifstream(path) >> pid;
    if (pid <= 0) usleep(10000);
  }
  return pid;
}

inline bool gone_within_5s(pid_t pid) {
  for (int i = 0; i < 500 && !process_gone(pid); ++i) usleep(10000);
  return process_gone(pid);
}

}  // namespace status_agent::test
