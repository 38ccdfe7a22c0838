#pragma once
// Fills the status table from the section lister's output and supplies the
// refreshers that renew the status cells through the table's probe.

#include <cstddef>
#include <string>
#include <string_view>

#include "status_table.h"

namespace status_agent {

inline constexpr char kSectionLister[] = "/etc/init.d/functions";
// How long the lister may run before its process group is killed and the load fails.
inline constexpr int kListerBoundMs = 10000;
// The most non-empty lines a listing may have; past it the load fails. Each
// line makes at most two rows, so the table stays a few megabytes, where a
// capture-sized listing of short names would need well over a hundred.
inline constexpr size_t kMaxListingLines = 4096;

// Runs the section lister with "--list_sections" and captures its output in
// `text`; returns as capture_output does.
int run_section_lister(std::string& text);

// Appends the sections and services that `listing` names (it ends at its
// first NUL byte). A new section row begins at every line whose section name
// differs from that of the previous non-empty line; a service line before any
// section row is left out.
void append_listing(StatusTable& t, std::string_view listing);

// The number of non-empty lines of `listing` (up to its first NUL byte).
size_t listing_lines(std::string_view listing);

// Runs the lister through `run_lister` and appends what it lists: 0, or -1
// (and no rows) when the lister did not give status 0 or listed more than
// kMaxListingLines lines.
int load_tables(StatusTable& t, int (*run_lister)(std::string& text) = run_section_lister);

// Refreshers of the status columns: the probe of the section (its column 2),
// or of the service (column 3) within its section (named by its column 1).
ProbeArgs refresh_section_status(const StatusTable& t, const CellRow& row);
ProbeArgs refresh_service_status(const StatusTable& t, const CellRow& row);

}  // namespace status_agent
