#pragma once
// The agent's two tables, as data: table 1 holds one row per section (number,
// name, status), table 2 one row per service of a section (section number,
// service number, name, status). Look-ups are pure; renewing a stale status
// is the prober's work, through the probe key that a look-up hands back.

#include <cstdint>
#include <string>
#include <vector>

namespace status_agent {

inline constexpr int64_t kStatusMaxAgeMs = 30000;

// Names a status and so its probe: `service SECTION status [SERVICE]`.
// service 0 is the section's own status.
struct ProbeKey {
  int32_t section = 0;
  int32_t service = 0;
  bool operator==(const ProbeKey&) const = default;
};

// A row's status column: what its last probe found.
struct Status {
  int32_t value = 0;
  bool probed = false;         // false: stale whatever the clock reads
  bool hung = false;           // its last probe overran its bound
  int64_t probe_ended_ms = 0;  // when its last probe ended
};

struct ServiceRow {
  int32_t section_number = 0;  // column 1
  int32_t service_number = 0;  // column 2: 1-based position in its section's services
  std::string name;            // column 3
  Status status;               // column 4
};

struct SectionRow {
  int32_t section_number = 0;  // column 1: 1-based position in the table's rows
  std::string name;            // column 2
  Status status;               // column 3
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

// What a look-up found: one column of the row whose probe is `key`. A
// status column's value is read from `status` when it is printed, after it
// may have been renewed.
struct Found {
  int32_t number = 0;                 // a number column's value
  const std::string* text = nullptr;  // a name column's value
  Status* status = nullptr;           // a status column
  ProbeKey key;
};

// The number of sections, N.
int32_t row_count(const StatusTable& t);

// Row look-ups by position; null when the numbers name no row.
SectionRow* find_section_row(StatusTable& t, int32_t s);  // 1 <= s <= N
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

// The status that `key` names, or null.
Status* find_status(StatusTable& t, ProbeKey key);

// The names its probe passes to `service`: the section's, and the service's
// or null for a section. Both null when the key names no row. They live
// until the next free_tables.
struct ProbeNames {
  const char* section = nullptr;
  const char* service = nullptr;
};
ProbeNames probe_names(StatusTable& t, ProbeKey key);

// True when `status` was never probed or its last probe ended more than
// kStatusMaxAgeMs before `now_ms`.
bool is_stale(const Status& status, int64_t now_ms);

// Stores a probe's status value, as of `now_ms`.
void store_status(Status& status, int32_t value, bool hung, int64_t now_ms);

// Releases every row and text.
void free_tables(StatusTable& t);

}  // namespace status_agent
