#pragma once
// The agent's two tables, as data: table 1 holds one row per section (number,
// name, status), table 2 one row per service of a section (section number,
// service number, name, status). Look-ups are pure; renewing a stale status
// is the agent's work, through the probe key that a look-up hands back.

#include <cstdint>
#include <string>
#include <vector>

namespace status_agent {

inline constexpr int64_t kStatusMaxAgeMs = 30000;

enum class CellKind : int32_t { Integer = 1, String = 4 };

// Names a status cell and so its probe: `service SECTION status [SERVICE]`.
// service 0 is the section's own status.
struct ProbeKey {
  int32_t section = 0;
  int32_t service = 0;
  bool operator==(const ProbeKey&) const = default;
};

struct Cell {
  CellKind kind = CellKind::Integer;
  int32_t value = 0;
  std::string text;          // a String cell's value
  bool status = false;       // renewed by a probe
  bool probed = false;       // false: stale whatever the clock reads
  int64_t probed_at_ms = 0;  // when its last probe ended
  bool hung = false;         // its last probe overran its bound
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

// What a look-up found: the cell, and for a status cell the key of its probe.
struct Found {
  Cell* cell = nullptr;
  ProbeKey key;
};

// The number of sections, N.
int32_t row_count(const StatusTable& t);

// Row look-ups by position; null when the numbers name no row.
SectionRow* find_section_row(StatusTable& t, int32_t s);  // 1 <= s <= N
SectionRow* next_section_row(StatusTable& t, int32_t s);  // row s + 1, for 0 <= s < N
ServiceRow* find_service_row(StatusTable& t, int32_t s, int32_t v);
// The service row after (s, v) in table-2 order (by section, then service);
// s == 0 gives the first service row of the table. v must not be negative.
ServiceRow* next_service_row(StatusTable& t, int32_t s, int32_t v);

// The object that the numbers name exactly, `length` included: 0 and `f`
// set, or -1.
int find_cell(StatusTable& t, const OidSuffix& s, Found& f);

// The first object after `s` in SNMP order: 0 with `f` set and `s` rewritten
// to name it (`length` too), or -1 when nothing follows. Negative numbers
// count as 0. No object has more than five numbers, so the first object after
// an OID with more is the first after its first five.
int find_next_cell(StatusTable& t, OidSuffix& s, Found& f);

// The status cell that `key` names, or null.
Cell* status_cell(StatusTable& t, ProbeKey key);

// The names its probe passes to `service`: the section's, and the service's
// or null for a section. Both null when the key names no row. They live
// until the next free_tables.
struct ProbeNames {
  const char* section = nullptr;
  const char* service = nullptr;
};
ProbeNames probe_names(StatusTable& t, ProbeKey key);

// True when `cell` is a status cell that was never probed or whose last
// probe ended more than kStatusMaxAgeMs before `now_ms`.
bool is_stale(const Cell& cell, int64_t now_ms);

// Stores a probe's status value in `cell`, as of `now_ms`.
void store_status(Cell& cell, int32_t value, bool hung, int64_t now_ms);

// Releases every row, cell and text.
void free_tables(StatusTable& t);

}  // namespace status_agent
