#include "status_table.h"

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

int answer(const Cell* found, const Cell*& cell) {
  if (found == nullptr) return -1;
  cell = found;
  return 0;
}

int walk_table2(StatusTable& t, OidSuffix& s, const Cell*& cell) {
  if (s.column == 0) {
    s.column = 1;
    s.index1 = 0;
    s.index2 = 0;
  }
  const int32_t c = s.column;
  if (ServiceRow* row = next_service_row(t, s.index1, s.index2)) {
    const Cell* found = lookup_cell(t, row->row, c);
    if (found == nullptr) return -1;
    s.index1 = row->section_number;
    s.index2 = row->service_number;
    s.length = 5;
    return answer(found, cell);
  }
  // The column is used up: the first row of the next column.
  ServiceRow* first = next_service_row(t, 0, 0);
  if (first == nullptr || c == INT32_MAX) return -1;
  const Cell* found = lookup_cell(t, first->row, c + 1);
  if (found == nullptr) return -1;
  s.column = c + 1;
  s.index1 = first->section_number;
  s.index2 = first->service_number;
  s.length = 5;
  return answer(found, cell);
}

int start_table2(StatusTable& t, OidSuffix& s, const Cell*& cell) {
  s.table = 2;
  s.column = 0;
  s.index1 = 0;
  s.index2 = 0;
  return walk_table2(t, s, cell);
}

int walk_table1(StatusTable& t, OidSuffix& s, const Cell*& cell) {
  s.index2 = 0;
  if (s.column == 0) {
    s.column = 1;
    s.index1 = 0;
  }
  const int32_t c = s.column;
  const int32_t n = row_count(t);
  if (s.index1 < n) {
    SectionRow* row = next_section_row(t, s.index1);
    const Cell* found = lookup_cell(t, row->row, c);
    if (found == nullptr) return start_table2(t, s, cell);
    s.index1 = row->section_number;
    s.length = 4;
    return answer(found, cell);
  }
  // The column is used up: the first row of the next column.
  if (n == 0 || c == INT32_MAX) return start_table2(t, s, cell);
  const Cell* found = lookup_cell(t, t.rows.front().row, c + 1);
  if (found == nullptr) return start_table2(t, s, cell);
  s.column = c + 1;
  s.index1 = 1;
  s.length = 4;
  return answer(found, cell);
}

}  // namespace

int32_t row_count(const StatusTable& t) { return static_cast<int32_t>(t.rows.size()); }

SectionRow* find_section_row(StatusTable& t, int32_t s) {
  if (s < 1 || s > row_count(t)) return nullptr;
  return &t.rows[static_cast<size_t>(s - 1)];
}

SectionRow* next_section_row(StatusTable& t, int32_t s) {
  if (s < 0 || s >= row_count(t)) return nullptr;
  return &t.rows[static_cast<size_t>(s)];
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
  if (v >= 0 && v < service_count(section)) return &section.services[static_cast<size_t>(v)];
  return first_service_from(t, static_cast<size_t>(s));
}

const Cell* lookup_cell(StatusTable& t, CellRow& row, int32_t c) {
  if (c < 1 || c > static_cast<int32_t>(row.cells.size())) return nullptr;
  Cell& cell = row.cells[static_cast<size_t>(c - 1)];
  if (cell.refresher == nullptr) return &cell;
  const int64_t age = t.clock() - cell.refreshed_at_ms;
  if (age > kStatusMaxAgeMs) {
    const int32_t value = cell.refresher(t, row);
    cell.value = static_cast<uint64_t>(static_cast<int64_t>(value));
    // Counted from the end of the probe, so a slow probe is not run again at once.
    cell.refreshed_at_ms = t.clock();
  }
  return &cell;
}

int get_cell(StatusTable& t, const OidSuffix& s, const Cell*& cell) {
  if (s.entry != 1) return -1;
  CellRow* row = nullptr;
  if (s.table == 1) {
    if (s.length != 4) return -1;
    SectionRow* section = find_section_row(t, s.index1);
    if (section == nullptr) return -1;
    row = &section->row;
  } else if (s.table == 2) {
    if (s.length != 5) return -1;
    ServiceRow* service = find_service_row(t, s.index1, s.index2);
    if (service == nullptr) return -1;
    row = &service->row;
  } else {
    return -1;
  }
  return answer(lookup_cell(t, *row, s.column), cell);
}

int get_next_cell(StatusTable& t, OidSuffix& s, const Cell*& cell) {
  // No OID carries a minus sign; reading one as 0 keeps every position in range.
  for (int32_t* n : {&s.table, &s.entry, &s.column, &s.index1, &s.index2}) {
    if (*n < 0) *n = 0;
  }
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
  if (s.table == 0) {
    s.table = 1;
    s.column = 0;
    s.index1 = 0;
    s.index2 = 0;
  }
  if (s.table == 1) return walk_table1(t, s, cell);
  if (s.table == 2) return walk_table2(t, s, cell);
  return -1;
}

void free_tables(StatusTable& t) { std::vector<SectionRow>().swap(t.rows); }

}  // namespace status_agent
