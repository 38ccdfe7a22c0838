// The status agent's section listing parser, checked against a plain model;
// then a getnext walk over the table it built must visit every cell once,
// in strictly rising OID order, each cell also found by get.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/listing_model.h"
#include "service-status-agent/loader.h"
#include "service-status-agent/status_table.h"

namespace {

// Gives "?" when the cell holds no text, so a name comparison fails instead of reading through
// null.
std::string cell_text(const status_agent::Found& f) { return f.text != nullptr ? *f.text : "?"; }
// A status cell yields its status value and a text cell -1, which never equals a row index, since
// indexes start at 1.
int32_t cell_int(const status_agent::Found& f) {
  return f.status != nullptr ? f.status->value : f.text != nullptr ? -1 : f.number;
}

// The names the status probe of `key` runs with, as "section" or "section/service".
std::string probe_of(status_agent::StatusTable& t, status_agent::ProbeKey key) {
  const status_agent::ProbeNames n = status_agent::probe_names(t, key);
  // A null section name yields "?" rather than building a string from null.
  if (n.section == nullptr) return "?";
  return n.service != nullptr ? std::string(n.section) + "/" + n.service : n.section;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace status_agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StatusTable t;
  append_listing(t, text);
  const auto model = fuzz::model_listing(text);

  // Sections must match the model in count and order and be numbered from 1. Each service is
  // numbered from 1 within its section and carries its section's number.
  if (t.rows.size() != model.size()) abort();
  size_t services = 0;
  for (size_t s = 0; s < model.size(); ++s) {
    const SectionRow& r = t.rows[s];
    if (r.section_number != static_cast<int32_t>(s + 1)) abort();
    if (r.name != model[s].name || r.services.size() != model[s].services.size()) abort();
    for (size_t v = 0; v < model[s].services.size(); ++v) {
      const ServiceRow& sr = r.services[v];
      if (sr.section_number != r.section_number || sr.service_number != static_cast<int32_t>(v + 1))
        abort();
      if (sr.name != model[s].services[v]) abort();
    }
    // The service total sets how many cells the walk must visit.
    services += model[s].services.size();
  }

  // The walk.
  OidSuffix s{};
  Found f;
  size_t visited = 0;
  auto key = [](const OidSuffix& o) {
    return std::make_tuple(o.table, o.entry, o.column, o.index1, o.index2);
  };
  // The walk starts from the all-zero suffix, and each cell found must sort strictly after the one
  // before it.
  auto previous = key(s);
  while (find_next_cell(t, s, f) == 0) {
    const Found& cell = f;
    // Each section gives 3 cells and each service 4. So 2 sections with 3 services give 6 + 12 =
    // 18 cells.
    if (++visited > 3 * model.size() + 4 * services) abort();  // no end, or a cell twice
    if (!(previous < key(s)) || s.entry != 1) abort();
    previous = key(s);
    Found again;
    // Looking up the same suffix with find_cell must give the same pointers, number and key that
    // getnext gave.
    if (find_cell(t, s, again) != 0 || again.text != f.text || again.status != f.status ||
        again.number != f.number || !(again.key == f.key))
      abort();
    // Only column 3 of table 1 and column 4 of table 2 are status cells. The status pointer must
    // be set there and nowhere else.
    const bool status = (s.table == 1 && s.column == 3) || (s.table == 2 && s.column == 4);
    if ((f.status != nullptr) != status) abort();
    // Values as the model gives them.
    if (s.index1 < 1 || static_cast<size_t>(s.index1) > model.size()) abort();
    const fuzz::ModelSection& sec = model[static_cast<size_t>(s.index1 - 1)];
    if (s.table == 1) {
      if (s.index2 != 0) abort();
      if (s.column == 1 && cell_int(cell) != s.index1) abort();
      if (s.column == 2 && cell_text(cell) != sec.name) abort();
      // A status cell must be keyed to its own section's probe and must read 0.
      if (s.column == 3 && (probe_of(t, f.key) != sec.name || cell_int(cell) != 0)) abort();
      if (s.column < 1 || s.column > 3) abort();
    } else {
      // Any table other than 1 or 2, or a service index outside its section, aborts.
      if (s.table != 2 || s.index2 < 1 || static_cast<size_t>(s.index2) > sec.services.size())
        abort();
      const std::string& svc = sec.services[static_cast<size_t>(s.index2 - 1)];
      if (s.column == 1 && cell_int(cell) != s.index1) abort();
      if (s.column == 2 && cell_int(cell) != s.index2) abort();
      if (s.column == 3 && cell_text(cell) != svc) abort();
      if (s.column == 4 && (probe_of(t, f.key) != sec.name + "/" + svc || cell_int(cell) != 0))
        abort();
      if (s.column < 1 || s.column > 4) abort();
    }
  }
  // Once the walk ends, the count must be exact, so a skipped cell is caught as well.
  if (visited != 3 * model.size() + 4 * services) abort();
  free_tables(t);
  // free_tables must leave no rows behind.
  if (!t.rows.empty()) abort();
  return 0;
}
