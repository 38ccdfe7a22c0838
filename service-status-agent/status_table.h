#pragma once
// The agent's two tables: table 1 holds one row per section (number, name,
// status), table 2 one row per service of a section (section number, service
// number, name, status). Status cells are renewed by their refresher when a
// request looks them up and their value is older than kStatusMaxAgeMs.

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "probe.h"

namespace status_agent {

inline constexpr int64_t kStatusMaxAgeMs = 30000;

enum class CellKind : int32_t { Integer = 1, Counter = 2, Counter64 = 3, String = 4, Int = 5 };

struct StatusTable;
struct CellRow;
struct ProbeScheduler;

// The probe that renews a status cell: `service SECTION status [SERVICE]`
// (no service for a section). A null section means there is nothing to run.
// The names belong to the table's cells and live until the next reload.
struct ProbeArgs {
  const char* section = nullptr;
  const char* service = nullptr;
};

// Names the probe for a cell of `row`; the table gives the rest of the rows.
using CellRefresher = ProbeArgs (*)(const StatusTable& table, const CellRow& row);

struct Cell {
  CellKind kind = CellKind::Integer;
  // Integer and Int hold a signed 32-bit value, Counter an unsigned 32-bit
  // one, Counter64 an unsigned 64-bit one; String keeps its text in `text`.
  uint64_t value = 0;
  std::string text;
  int64_t refreshed_at_ms = 0;  // now_ms when its probe last ended; 0: never
  CellRefresher refresher = nullptr;
  bool hung = false;  // its last probe overran the bound and was killed
};

// The cells of one row; column c is cells[c - 1].
struct CellRow {
  std::vector<Cell> cells;
};

struct ServiceRow {
  CellRow row;  // 4 cells
  int32_t section_number = 0;
  int32_t service_number = 0;  // 1-based position in its section's services
};

struct SectionRow {
  CellRow row;                 // 3 cells
  int32_t section_number = 0;  // 1-based position in the table's rows
  std::vector<ServiceRow> services;
};

struct StatusTable {
  std::vector<SectionRow> rows;
  // Seams: the clock that ages cells, and the status probe that runs inside
  // a look-up when there is no scheduler.
  int64_t (*clock)() = now_ms;
  ProbeFn probe = probe_status;
  // Runs probes concurrently (read-ahead); null: one probe at a time, inside
  // the look-up that needs it.
  ProbeScheduler* scheduler = nullptr;
};

// The numbers of a request OID behind the agent's base; 0 where absent.
struct OidSuffix {
  int32_t table = 0;
  int32_t entry = 0;
  int32_t column = 0;
  int32_t index1 = 0;
  int32_t index2 = 0;
  // How many numbers the OID names, which may be more than the five kept.
  // A table-1 object has 4, a table-2 object 5.
  int32_t length = 0;
};

// The number of sections, N.
int32_t row_count(const StatusTable& t);

// Row look-ups by position; null when the numbers name no row. None runs a refresher.
SectionRow* find_section_row(StatusTable& t, int32_t s);  // 1 <= s <= N
SectionRow* next_section_row(StatusTable& t, int32_t s);  // row s + 1, for 0 <= s < N
ServiceRow* find_service_row(StatusTable& t, int32_t s, int32_t v);
// The service row after (s, v) in table-2 order (by section, then service);
// s == 0 gives the first service row of the table. v must not be negative.
ServiceRow* next_service_row(StatusTable& t, int32_t s, int32_t v);

// The cell of column c of `row`, renewed first when it has a refresher and is
// older than kStatusMaxAgeMs (a negative age, the clock set back, is not);
// null when the row has no column c.
const Cell* lookup_cell(StatusTable& t, CellRow& row, int32_t c);

// True when `cell` has a refresher and its value is older than kStatusMaxAgeMs.
bool is_stale(const StatusTable& t, const Cell& cell);

// Stores a probe's status value in `cell`, stamped with the table's clock.
void store_status(const StatusTable& t, Cell& cell, int32_t value);

// The cell that the numbers name exactly, `length` included: 0 and `cell`
// set, or -1.
int get_cell(StatusTable& t, const OidSuffix& s, const Cell*& cell);

// The first cell after `s` in SNMP order: 0 with `cell` set and `s` rewritten
// to name it (`length` too), or -1 when nothing follows. Negative numbers
// count as 0. No object has more than five numbers, so the first object after
// an OID with more is the first after its first five.
int get_next_cell(StatusTable& t, OidSuffix& s, const Cell*& cell);

// As get_next_cell, but renews nothing and also gives the cell's row.
int peek_next_cell(StatusTable& t, OidSuffix& s, CellRow*& row, Cell*& cell);

// Releases every row, cell and text; the seams stay.
void free_tables(StatusTable& t);

}  // namespace status_agent
