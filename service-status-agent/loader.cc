#include "loader.h"

#include "child_process.h"

namespace status_agent {

namespace {

Cell integer_cell(int32_t v, CellRefresher refresher = nullptr) {
  Cell c;
  c.kind = CellKind::Integer;
  c.value = static_cast<uint64_t>(static_cast<int64_t>(v));
  c.refresher = refresher;
  return c;
}

Cell string_cell(std::string_view text) {
  Cell c;
  c.kind = CellKind::String;
  c.text = text;
  return c;
}

int32_t cell_int(const CellRow& row, size_t column) {
  return static_cast<int32_t>(row.cells[column - 1].value);
}

const std::string& cell_text(const CellRow& row, size_t column) {
  return row.cells[column - 1].text;
}

void append_section(StatusTable& t, std::string_view name) {
  SectionRow& r = t.rows.emplace_back();
  r.section_number = row_count(t);
  r.row.cells = {integer_cell(r.section_number), string_cell(name),
                 integer_cell(0, refresh_section_status)};
}

void append_service(SectionRow& section, std::string_view name) {
  ServiceRow& r = section.services.emplace_back();
  r.section_number = section.section_number;
  r.service_number = static_cast<int32_t>(section.services.size());
  r.row.cells = {integer_cell(r.section_number), integer_cell(r.service_number), string_cell(name),
                 integer_cell(0, refresh_service_status)};
}

}  // namespace

int run_section_lister(std::string& text) {
  const char* args[] = {"--list_sections"};
  return capture_output(kSectionLister, args, kListerBoundMs, text);
}

void append_listing(StatusTable& t, std::string_view listing) {
  listing = listing.substr(0, listing.find('\0'));
  std::string_view previous;  // section name of the previous non-empty line
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string_view section = line.substr(0, space);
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

int load_tables(StatusTable& t, int (*run_lister)(std::string& text)) {
  std::string text;
  if (run_lister(text) != 0) return -1;
  if (listing_lines(text) > kMaxListingLines) return -1;
  append_listing(t, text);
  return 0;
}

ProbeArgs refresh_section_status(const StatusTable& /*t*/, const CellRow& row) {
  return {cell_text(row, 2).c_str(), nullptr};
}

ProbeArgs refresh_service_status(const StatusTable& t, const CellRow& row) {
  const int32_t s = cell_int(row, 1);
  if (s < 1 || s > row_count(t)) return {};
  const CellRow& section = t.rows[static_cast<size_t>(s - 1)].row;
  return {cell_text(section, 2).c_str(), cell_text(row, 3).c_str()};
}

}  // namespace status_agent
