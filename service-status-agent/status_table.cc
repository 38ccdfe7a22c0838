/*
 * Keeps the agent's two tables in memory and answers SNMP get and getnext on them. find_cell
 * accepts an OID suffix only when its length fits its table, while find_next_cell runs walk_next,
 * which reads negatives as 0, picks a table from the table and entry numbers and hands on to
 * walk_table1 or walk_table2. Each walk goes down one column's rows, then on to the next column,
 * and table 1 runs on into table 2. Section and service numbers are 1-based positions, so a number
 * used as a 0-based index names the row after it. Each cell carries its row's probe key, which
 * find_status and probe_names turn back into a status and probe names.
 */
#include "service-status-agent/status_table.h"

#include <cstdint>

namespace status_agent {

namespace {

int32_t service_count(const SectionRow& r) { return static_cast<int32_t>(r.services.size()); }

// First service row of the first section at position `from` (0-based) or
// later that has services.
ServiceRow* first_service_from(StatusTable& t, size_t from) {
  for (size_t k = from; k < t.rows.size(); ++k) {
    if (!t.rows[k].services.empty()) return &t.rows[k].services.front();
  }
  return nullptr;
}

// Column c of a row: false when it has none.
bool column(SectionRow& r, int32_t c, Found& f) {
  const ProbeKey key{r.section_number, 0};
  if (c < 1 || c > 3) return false;
  // Every column's `number` holds the section number, only column 2 points at the name and only
  // column 3 at the status; service 0 in the key makes it the section's own probe.
  f = {r.section_number, c == 2 ? &r.name : nullptr, c == 3 ? &r.status : nullptr, key};
  return true;
}

bool column(ServiceRow& r, int32_t c, Found& f) {
  const ProbeKey key{r.section_number, r.service_number};
  if (c < 1 || c > 4) return false;
  // Column 2 carries the service number and the others the section number; column 3 points at the
  // name and column 4 at the status.
  f = {c == 2 ? r.service_number : r.section_number, c == 3 ? &r.name : nullptr,
       c == 4 ? &r.status : nullptr, key};
  return true;
}

int walk_table2(StatusTable& t, OidSuffix& s, Found& f) {
  if (s.column == 0) {
    s.column = 1;
    s.index1 = 0;
    s.index2 = 0;
  }
  const int32_t c = s.column;
  // index2 is a 1-based service number, so as a 0-based index it is the service after it: from (1,
  // 1), section 1's services[1] is service 2.
  if (ServiceRow* row = next_service_row(t, s.index1, s.index2)) {
    if (!column(*row, c, f)) return -1;
    s.index1 = row->section_number;
    s.index2 = row->service_number;
    s.length = 5;
    return 0;
  }
  // The column is used up: the first row of the next column.
  ServiceRow* first = next_service_row(t, 0, 0);
  // No service rows at all, or c at INT32_MAX where c + 1 would overflow, ends the walk; past
  // column 4 column() fails and it ends too.
  if (first == nullptr || c == INT32_MAX) return -1;
  if (!column(*first, c + 1, f)) return -1;
  s.column = c + 1;
  s.index1 = first->section_number;
  s.index2 = first->service_number;
  s.length = 5;
  return 0;
}

int start_table2(StatusTable& t, OidSuffix& s, Found& f) {
  s.table = 2;
  s.column = 0;
  s.index1 = 0;
  s.index2 = 0;
  return walk_table2(t, s, f);
}

int walk_table1(StatusTable& t, OidSuffix& s, Found& f) {
  // Table 1 has one index, so any second one in the request is dropped.
  s.index2 = 0;
  if (s.column == 0) {
    s.column = 1;
    s.index1 = 0;
  }
  const int32_t c = s.column;
  const int32_t n = row_count(t);
  // index1 as a 0-based index is the section after it: 0 gives section 1, and N gives none.
  if (s.index1 < n) {
    SectionRow& row = t.rows[static_cast<size_t>(s.index1)];
    // A column past 3 has no cells, so B.1.1.4 goes on to table 2's first cell.
    if (!column(row, c, f)) return start_table2(t, s, f);
    s.index1 = row.section_number;
    s.length = 4;
    return 0;
  }
  // The column is used up: the first row of the next column.
  if (n == 0 || c == INT32_MAX) return start_table2(t, s, f);
  if (!column(t.rows.front(), c + 1, f)) return start_table2(t, s, f);
  s.column = c + 1;
  s.index1 = 1;
  s.length = 4;
  return 0;
}

int walk_next(StatusTable& t, OidSuffix& s, Found& f) {
  // No OID carries a minus sign; reading one as 0 keeps every position in range.
  for (int32_t* n : {&s.table, &s.entry, &s.column, &s.index1, &s.index2}) {
    if (*n < 0) *n = 0;
  }
  // Entry 0 lies before the table's cells, so the walk starts at its first; an entry above 1 lies
  // after them, so the next table starts: B.1.2 gives B.2.1.1.1.1.
  if (s.entry == 0 || s.entry > 1) {
    if (s.entry > 1) {
      if (s.table == INT32_MAX) return -1;
      ++s.table;
    }
    s.entry = 1;
    s.column = 0;
    s.index1 = 0;
    s.index2 = 0;
  }
  // Table 0 lies before table 1, so the walk starts at table 1's first cell.
  if (s.table == 0) {
    s.table = 1;
    s.column = 0;
    s.index1 = 0;
    s.index2 = 0;
  }
  if (s.table == 1) return walk_table1(t, s, f);
  if (s.table == 2) return walk_table2(t, s, f);
  // Tables above 2 lie after every object.
  return -1;
}

}  // namespace

int32_t row_count(const StatusTable& t) { return static_cast<int32_t>(t.rows.size()); }

SectionRow* find_section_row(StatusTable& t, int32_t s) {
  if (s < 1 || s > row_count(t)) return nullptr;
  return &t.rows[static_cast<size_t>(s - 1)];
}

ServiceRow* find_service_row(StatusTable& t, int32_t s, int32_t v) {
  SectionRow* section = find_section_row(t, s);
  if (section == nullptr || v < 1 || v > service_count(*section)) return nullptr;
  return &section->services[static_cast<size_t>(v - 1)];
}

ServiceRow* next_service_row(StatusTable& t, int32_t s, int32_t v) {
  if (s <= 0) return first_service_from(t, 0);
  if (s > row_count(t)) return nullptr;
  SectionRow& section = t.rows[static_cast<size_t>(s - 1)];
  // v as a 0-based index is the service after service v; past the last one the walk looks at later
  // sections, rows[s] being section s + 1.
  if (v >= 0 && v < service_count(section)) return &section.services[static_cast<size_t>(v)];
  return first_service_from(t, static_cast<size_t>(s));
}

bool is_stale(const Status& status, int64_t now_ms) {
  // Strictly greater, so a status exactly kStatusMaxAgeMs old is still fresh.
  return !status.probed || now_ms - status.probe_ended_ms > kStatusMaxAgeMs;
}

void store_status(Status& status, int32_t value, bool hung, int64_t now_ms) {
  // Counted from the end of the probe, so a slow probe is not run again at once.
  status = {value, true, hung, now_ms};
}

int find_cell(StatusTable& t, const OidSuffix& s, Found& f) {
  if (s.entry != 1) return -1;
  // The length must match exactly, so B.1.1.2.2.0 names nothing although its first five numbers
  // name a cell.
  if (s.table == 1 && s.length == 4) {
    SectionRow* r = find_section_row(t, s.index1);
    return r != nullptr && column(*r, s.column, f) ? 0 : -1;
  }
  ServiceRow* r = s.table == 2 && s.length == 5 ? find_service_row(t, s.index1, s.index2) : nullptr;
  return r != nullptr && column(*r, s.column, f) ? 0 : -1;
}

int find_next_cell(StatusTable& t, OidSuffix& s, Found& f) { return walk_next(t, s, f); }

Status* find_status(StatusTable& t, ProbeKey key) {
  SectionRow* section = find_section_row(t, key.section);
  ServiceRow* service = find_service_row(t, key.section, key.service);
  // Service 0 picks the section's own status, otherwise the service row's.
  if (key.service == 0) return section != nullptr ? &section->status : nullptr;
  return service != nullptr ? &service->status : nullptr;
}

ProbeNames probe_names(StatusTable& t, ProbeKey key) {
  SectionRow* section = find_section_row(t, key.section);
  ServiceRow* service = find_service_row(t, key.section, key.service);
  if (section == nullptr || (key.service != 0 && service == nullptr)) return {};
  return {section->name.c_str(), service != nullptr ? service->name.c_str() : nullptr};
}

// Swapping with an empty vector releases the storage, which clear() would keep; names from
// probe_names are left dangling.
void free_tables(StatusTable& t) { std::vector<SectionRow>().swap(t.rows); }

}  // namespace status_agent
