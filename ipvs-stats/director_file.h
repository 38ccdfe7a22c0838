#pragma once
// Reading the director configuration file: one line into tokens, the kind of
// line, and the flag words of a server line. Pure functions over views.

#include <cstddef>
#include <string_view>

namespace ipvs_stats {

inline constexpr size_t kMaxTokens = 31;

// Views into the line they were split from.
struct Tokens {
  // The first `count` are set; the rest are never read, so never cleared.
  struct Token {
    const char* p;
    size_t n;
  } tok[kMaxTokens];
  size_t count = 0;
  size_t first_hash = kMaxTokens;  // index of the first token holding "#"; none: kMaxTokens

  // Token number i, counted from 1; empty when the line has fewer.
  std::string_view at(size_t i) const {
    return i >= 1 && i <= count ? std::string_view(tok[i - 1].p, tok[i - 1].n) : "";
  }
  bool has(size_t i) const { return i >= 1 && i <= count; }
};

// What of a raw line (as read, line feed included) the reader sees: one
// trailing line feed goes, a carriage return stays, and a NUL byte ends the
// line as it ends the C string the appliance reads.
std::string_view line_content(std::string_view raw);

// Splits at tabs and spaces. The 31st token ends at the next tab or space and
// the rest of the line is ignored.
Tokens split_line(std::string_view line);

enum class LineKind { kOther, kDirector, kServer };
LineKind line_kind(const Tokens& t);

struct ServerFlags {
  bool sorry = false;
  bool check = false;
};

// Every token from the first up to (not including) the first one holding "#"
// that equals "sorry" or "check" sets that flag, name and address included.
ServerFlags server_flags(const Tokens& t);

}  // namespace ipvs_stats
