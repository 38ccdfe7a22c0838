/*
 * Runs cut_length over a table of texts, each row naming its case and the length it must return,
 * and reports a failing row by its name.
 */
#include "common/text_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// n ASCII bytes, each a one-byte character, used to place a multibyte character at a chosen
// offset.
std::string a(size_t n) { return std::string(n, 'a'); }

TEST(CutLength, AtMost255BytesNeverSplittingAValidCharacter) {
  const std::string e2 = "\xC3\xA9";          // é
  const std::string e3 = "\xE2\x82\xAC";      // €
  const std::string e4 = "\xF0\x9F\x98\x80";  // an emoji
  std::string all_e2;
  // 400 bytes of é: 127 characters fill 254 bytes and the 128th would end at byte 256, so the cut
  // is 254.
  for (int i = 0; i < 200; ++i) all_e2 += e2;
  struct Row {
    const char* name;
    std::string text;
    size_t want;
  };
  // Example: for a(254) + e2, the é starts at byte 255 and would end at 256, so it is left out
  // whole and the cut is 254. For the Latin-1 row, 0xE9 leads a 3-byte form but the next 0xE9 is
  // no continuation byte, so the cut is plain at 255.
  const Row rows[] = {
      {"empty", "", 0},
      {"ASCII of 255 bytes", a(255), 255},
      {"ASCII of 256 bytes", a(256), 255},
      {"ASCII of 5000 bytes", a(5000), 255},
      {"invalid bytes that fit are kept whole", a(250) + "\xFF\xFE", 252},
      {"2-byte character ending at byte 255", a(253) + e2 + "b", 255},
      {"2-byte character on bytes 255 and 256", a(254) + e2, 254},
      {"3-byte character ending at byte 255", a(252) + e3 + "b", 255},
      {"3-byte character from byte 254", a(253) + e3, 253},
      {"3-byte character from byte 255", a(254) + e3, 254},
      {"4-byte character ending at byte 255", a(251) + e4 + "b", 255},
      {"4-byte character from byte 253", a(252) + e4, 252},
      {"4-byte character from byte 255", a(254) + e4, 254},
      {"all 2-byte characters", all_e2, 254},
      {"valid as far as the cut, invalid behind it", a(254) + e2 + "\xFF", 254},
      {"invalid before the cut: plain cut", "\xFF" + a(253) + e2, 255},
      {"Latin-1 text: plain cut", std::string(300, '\xE9'), 255},
      {"lone continuation byte at byte 255", a(254) + "\xA9" + "b", 255},
      {"character cut short by an ASCII byte", a(254) + "\xE2\x82" + "b", 255},
      {"overlong form", a(254) + "\xC0\xAF", 255},
      {"surrogate", a(253) + "\xED\xA0\x80", 255},
      {"past U+10FFFF", a(252) + "\xF4\x90\x80\x80", 255},
      {"largest code point is valid", a(252) + "\xF4\x8F\xBF\xBF", 252},
  };
  // The row name goes into the failure message, so the failing case is named.
  for (const Row& r : rows) EXPECT_EQ(common::cut_length(r.text), r.want) << r.name;
}

}  // namespace
