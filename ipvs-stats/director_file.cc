#include "ipvs-stats/director_file.h"

namespace ipvs_stats {

std::string_view line_content(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  return raw.substr(0, raw.find('\0'));
}

namespace {

// What a byte is to the splitter: a separator, "#", or part of a token.
enum : unsigned char { kWord = 0, kHash = 1, kSep = 2 };
constexpr auto kClass = [] {
  std::array<unsigned char, 256> c{};
  c[' '] = c['\t'] = kSep;
  c['#'] = kHash;
  return c;
}();

unsigned char byte_class(char c) { return kClass[static_cast<unsigned char>(c)]; }

}  // namespace

Tokens split_line(std::string_view line) {
  Tokens t;
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    while (p != end && byte_class(*p) == kSep) ++p;
    if (p == end) return t;
    const char* const start = p;
    unsigned char seen = 0;
    unsigned char c;
    while (p != end && (c = byte_class(*p)) != kSep) {
      seen |= c;
      ++p;
    }
    if (seen != kWord && t.first_hash == kMaxTokens) t.first_hash = t.count;
    t.tok[t.count++] = std::string_view(start, static_cast<size_t>(p - start));
    // The 31st token ends at the next tab or space; the rest is not read.
    if (t.count == kMaxTokens) return t;
  }
}

LineKind line_kind(const Tokens& t) {
  if (t.at(1) == "director") return LineKind::kDirector;
  if (t.at(1) == "server") return LineKind::kServer;
  return LineKind::kOther;
}

ServerFlags server_flags(const Tokens& t) {
  ServerFlags f;
  const size_t n = t.first_hash < t.count ? t.first_hash : t.count;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view w = t.tok[i];
    if (w.size() != 5) continue;
    if (w == "sorry") f.sorry = true;
    if (w == "check") f.check = true;
  }
  return f;
}

}  // namespace ipvs_stats
