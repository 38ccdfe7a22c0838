/*
 * Turns a section lister's text into section and service rows. load_listing rejects a failed
 * lister or an over-long listing before any row is added. append_listing cuts the text at its
 * first NUL and walks it line by line, giving each line to append_section and append_service.
 */
#include "service-status-agent/loader.h"

namespace status_agent {

namespace {

void append_section(StatusTable& t, std::string_view name) {
  SectionRow& r = t.rows.emplace_back();
  r.section_number = row_count(t);
  r.name = name;
}

void append_service(SectionRow& section, std::string_view name) {
  ServiceRow& r = section.services.emplace_back();
  r.section_number = section.section_number;
  // Numbers come from the size after the append, so they start at 1: the third service of a
  // section gets 3.
  r.service_number = static_cast<int32_t>(section.services.size());
  r.name = name;
}

}  // namespace

void append_listing(StatusTable& t, std::string_view listing) {
  // Cut here as in listing_lines, so the count that load_listing checks covers exactly the lines
  // appended.
  listing = listing.substr(0, listing.find('\0'));
  std::string_view previous;  // section name of the previous non-empty line
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    // A last line with no newline takes the rest of the text, which ends the loop.
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    // With no space, the whole line is the section name and no service is appended.
    const std::string_view section = line.substr(0, space);
    // This compares with the previous non-empty line only: "a x", "b y", "a z" makes three section
    // rows.
    if (section != previous) append_section(t, section);
    // A first line that begins with a space has no section row to join.
    if (space != std::string_view::npos && !t.rows.empty()) {
      append_service(t.rows.back(), line.substr(space + 1));
    }
    previous = section;
  }
}

size_t listing_lines(std::string_view listing) {
  listing = listing.substr(0, listing.find('\0'));
  size_t lines = 0;
  bool in_line = false;
  for (const char c : listing) {
    if (c == '\n') {
      in_line = false;
    } else if (!in_line) {
      in_line = true;
      ++lines;
    }
  }
  return lines;
}

int load_listing(StatusTable& t, int lister_status, std::string_view listing) {
  // Checked before appending, so a rejected load leaves the table as it was.
  if (lister_status != 0 || listing_lines(listing) > kMaxListingLines) return -1;
  append_listing(t, listing);
  return 0;
}

}  // namespace status_agent
