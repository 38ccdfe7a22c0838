#include "ipvs-stats/director_file.h"

namespace ipvs_stats {

std::string_view line_content(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  return raw.substr(0, raw.find('\0'));
}

Tokens split_line(std::string_view line) {
  Tokens t;
  size_t start = 0;
  bool in_token = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const bool sep = line[i] == ' ' || line[i] == '\t';
    if (sep && in_token) {
      t.tok[t.count - 1] = line.substr(start, i - start);
      in_token = false;
    }
    if (sep && t.count == kMaxTokens) return t;
    if (!sep && !in_token) {
      start = i;
      in_token = true;
      ++t.count;
    }
  }
  if (in_token) t.tok[t.count - 1] = line.substr(start);
  return t;
}

LineKind line_kind(const Tokens& t) {
  if (t.at(1) == "director") return LineKind::kDirector;
  if (t.at(1) == "server") return LineKind::kServer;
  return LineKind::kOther;
}

ServerFlags server_flags(const Tokens& t) {
  ServerFlags f;
  for (size_t i = 1; i <= t.count; ++i) {
    std::string_view w = t.at(i);
    if (w.find('#') != std::string_view::npos) break;
    if (w == "sorry") f.sorry = true;
    if (w == "check") f.check = true;
  }
  return f;
}

}  // namespace ipvs_stats
