#include "common/text_cut.h"

namespace common {

namespace {

// The length of the well-formed UTF-8 character at the start of `s` (1 to 4),
// or 0 when none starts there: overlong forms, surrogates and code points
// past U+10FFFF are not well-formed.
size_t utf8_char_length(std::string_view s) {
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

size_t cut_length(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text.size();
  size_t at = 0;
  while (at < kMaxTextBytes) {
    const size_t length = utf8_char_length(text.substr(at));
    if (length == 0) return kMaxTextBytes;
    if (at + length > kMaxTextBytes) return at;
    at += length;
  }
  return kMaxTextBytes;
}

}  // namespace common
