#pragma once
// Fills the status table from the section lister's output.

#include <cstddef>
#include <string_view>

#include "service-status-agent/status_table.h"

namespace status_agent {

inline constexpr char kSectionLister[] = "/etc/init.d/functions";
// How long the lister may run before its process group is killed and the load fails.
inline constexpr int kListerBoundMs = 10000;
// The most non-empty lines a listing may have; past it the load fails. Each
// line makes at most two rows, so the table stays a few megabytes, where a
// capture-sized listing of short names would need well over a hundred.
inline constexpr size_t kMaxListingLines = 4096;

// Appends the sections and services that `listing` names (it ends at its
// first NUL byte). A new section row begins at every line whose section name
// differs from that of the previous non-empty line; a service line before any
// section row is left out.
void append_listing(StatusTable& t, std::string_view listing);

// The number of non-empty lines of `listing` (up to its first NUL byte).
size_t listing_lines(std::string_view listing);

// Appends what a lister that ended with `lister_status` listed: 0, or -1
// (and no rows) when that status is not 0 or the listing has more than
// kMaxListingLines lines.
int load_listing(StatusTable& t, int lister_status, std::string_view listing);

}  // namespace status_agent
