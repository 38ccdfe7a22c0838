#pragma once
// Seams for the unit tests: a clock that the test sets, and a probe that
// records its arguments and answers from a table of names.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "status_table.h"

namespace status_agent::testing {

inline int64_t fake_now = 0;
inline int64_t fake_clock() { return fake_now; }

// The probe answers fake_status[section or "section/service"] (default 0) and
// moves the clock on by probe_ms, as a slow `service` command would.
inline std::map<std::string, int32_t> fake_status;
inline std::vector<std::string> probes;  // "section" or "section/service", in order
inline int64_t probe_ms = 0;
inline int32_t fake_probe(const char* section, const char* service) {
  std::string key = section;
  if (service != nullptr) key += "/" + std::string(service);
  probes.push_back(key);
  fake_now += probe_ms;
  auto it = fake_status.find(key);
  return it == fake_status.end() ? 0 : it->second;
}

inline void reset_fakes() {
  fake_now = 1'000'000'000'000;
  fake_status.clear();
  probes.clear();
  probe_ms = 0;
}

inline StatusTable fake_table() {
  StatusTable t;
  t.clock = fake_clock;
  t.probe = fake_probe;
  return t;
}

}  // namespace status_agent::testing
