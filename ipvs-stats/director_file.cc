#include "ipvs-stats/director_file.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// The bytes of `w` equal to `b`, each as its high bit; exact up to the first.
constexpr uint64_t bytes_equal(uint64_t w, unsigned char b) {
  const uint64_t x = w ^ (0x0101010101010101u * b);
  return (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
}

// Scans a token from `p` to its end, eight bytes at a time where it can;
// sets `*hash` when the token holds "#".
const char* token_end(const char* p, const char* end, bool* hash) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const uint64_t stop = bytes_equal(w, ' ') | bytes_equal(w, '\t');
      const uint64_t h = bytes_equal(w, '#');
      if (stop != 0) {
        if (h != 0 && std::countr_zero(h) < std::countr_zero(stop)) *hash = true;
        return p + std::countr_zero(stop) / 8;
      }
      if (h != 0) *hash = true;
      p += 8;
    }
  }
  unsigned char c;
  while (p != end && (c = byte_class(*p)) != kSep) {
    if (c == kHash) *hash = true;
    ++p;
  }
  return p;
}

}  // namespace

Tokens split_line(std::string_view line) {
  Tokens t;
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    while (p != end && byte_class(*p) == kSep) ++p;
    if (p == end) return t;
    const char* const start = p;
    bool hash = false;
    p = token_end(p, end, &hash);
    if (hash && t.first_hash == kMaxTokens) t.first_hash = t.count;
    t.tok[t.count++] = {start, static_cast<size_t>(p - start)};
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
    if (t.tok[i].n != 5) continue;
    const std::string_view w(t.tok[i].p, 5);
    if (w == "sorry") f.sorry = true;
    if (w == "check") f.check = true;
  }
  return f;
}

}  // namespace ipvs_stats
