#pragma once
// A plain model of the section listing, for checking the agent's tables:
// lines split at line feeds, the text cut at its first NUL, empty lines
// skipped, the section name up to the first space, a new section wherever
// the name differs from the previous non-empty line's, a service for the
// rest of a line behind its first space (none before the first section).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct ModelSection {
  std::string name;
  std::vector<std::string> services;
};

inline std::vector<ModelSection> model_listing(std::string_view text) {
  std::vector<ModelSection> sections;
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::string previous;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string section = line.substr(0, space);
    if (section != previous) sections.push_back({section, {}});
    if (space != std::string::npos && !sections.empty()) {
      sections.back().services.push_back(line.substr(space + 1));
    }
    previous = section;
  }
  return sections;
}

// The fixed status a stubbed probe gives a name: -1, 0, 1 or 2.
inline int32_t model_status(const char* section, const char* service) {
  uint32_t h = 2166136261u;
  for (const char* p = section; *p != '\0'; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  h = (h ^ '/') * 16777619u;
  if (service != nullptr) {
    for (const char* p = service; *p != '\0'; ++p)
      h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  return static_cast<int32_t>(h % 4) - 1;
}

}  // namespace fuzz
