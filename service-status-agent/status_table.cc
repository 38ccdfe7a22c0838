#include "status_table.h"

#include <cstdint>

#include "scheduler.h"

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

// What a walk found: the cell and its row.
struct Found {
  CellRow* row = nullptr;
  Cell* cell = nullptr;
};

// Column c of `row`, renewed first when `renew` is set and it is stale.
Found look(StatusTable& t, CellRow& row, int32_t c, bool renew) {
  if (c < 1 || c > static_cast<int32_t>(row.cells.size())) return {};
  Cell& cell = row.cells[static_cast<size_t>(c - 1)];
  if (renew) lookup_cell(t, row, c);
  return {&row, &cell};
}

int walk_table2(StatusTable& t, OidSuffix& s, Found& f, bool renew) {
  if (s.column == 0) {
    s.column = 1;
    s.index1 = 0;
    s.index2 = 0;
  }
  const int32_t c = s.column;
  if (ServiceRow* row = next_service_row(t, s.index1, s.index2)) {
    f = look(t, row->row, c, renew);
    if (f.cell == nullptr) return -1;
    s.index1 = row->section_number;
    s.index2 = row->service_number;
    s.length = 5;
    return 0;
  }
  // The column is used up: the first row of the next column.
  ServiceRow* first = next_service_row(t, 0, 0);
  if (first == nullptr || c == INT32_MAX) return -1;
  f = look(t, first->row, c + 1, renew);
  if (f.cell == nullptr) return -1;
  s.column = c + 1;
  s.index1 = first->section_number;
  s.index2 = first->service_number;
  s.length = 5;
  return 0;
}

int start_table2(StatusTable& t, OidSuffix& s, Found& f, bool renew) {
  s.table = 2;
  s.column = 0;
  s.index1 = 0;
  s.index2 = 0;
  return walk_table2(t, s, f, renew);
}

int walk_table1(StatusTable& t, OidSuffix& s, Found& f, bool renew) {
  s.index2 = 0;
  if (s.column == 0) {
    s.column = 1;
    s.index1 = 0;
  }
  const int32_t c = s.column;
  const int32_t n = row_count(t);
  if (s.index1 < n) {
    SectionRow* row = next_section_row(t, s.index1);
    f = look(t, row->row, c, renew);
    if (f.cell == nullptr) return start_table2(t, s, f, renew);
    s.index1 = row->section_number;
    s.length = 4;
    return 0;
  }
  // The column is used up: the first row of the next column.
  if (n == 0 || c == INT32_MAX) return start_table2(t, s, f, renew);
  f = look(t, t.rows.front().row, c + 1, renew);
  if (f.cell == nullptr) return start_table2(t, s, f, renew);
  s.column = c + 1;
  s.index1 = 1;
  s.length = 4;
  return 0;
}

int walk_next(StatusTable& t, OidSuffix& s, Found& f, bool renew) {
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
  if (s.table == 1) return walk_table1(t, s, f, renew);
  if (s.table == 2) return walk_table2(t, s, f, renew);
  return -1;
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
  if (!is_stale(t, cell)) return &cell;
  if (t.scheduler != nullptr) {
    renew_cell(*t.scheduler, t, row, cell);
  } else {
    const ProbeArgs args = cell.refresher(t, row);
    store_status(t, cell, args.section != nullptr ? t.probe(args.section, args.service) : -1);
  }
  return &cell;
}

bool is_stale(const StatusTable& t, const Cell& cell) {
  return cell.refresher != nullptr && t.clock() - cell.refreshed_at_ms > kStatusMaxAgeMs;
}

void store_status(const StatusTable& t, Cell& cell, int32_t value) {
  cell.value = static_cast<uint64_t>(static_cast<int64_t>(value));
  // Counted from the end of the probe, so a slow probe is not run again at once.
  cell.refreshed_at_ms = t.clock();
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
  const Cell* found = lookup_cell(t, *row, s.column);
  if (found == nullptr) return -1;
  cell = found;
  return 0;
}

int get_next_cell(StatusTable& t, OidSuffix& s, const Cell*& cell) {
  Found f;
  if (walk_next(t, s, f, true) != 0) return -1;
  cell = f.cell;
  return 0;
}

int peek_next_cell(StatusTable& t, OidSuffix& s, CellRow*& row, Cell*& cell) {
  Found f;
  if (walk_next(t, s, f, false) != 0) return -1;
  row = f.row;
  cell = f.cell;
  return 0;
}

void free_tables(StatusTable& t) { std::vector<SectionRow>().swap(t.rows); }

}  // namespace status_agent
