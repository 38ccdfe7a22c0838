/*
 * Checks read_i32 against a table of texts: plain and signed numbers, leading spaces, trailing
 * junk, and clamping at both 32-bit ends.
 */
#include "common/number.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadI32, ReadsLikeStrtolAndClampsTo32Bits) {
  struct Row {
    const char* text;
    int32_t want;
  };
  // The rows include numbers far past 64 bits, and signs or spaces with no digit after them, which
  // read as 0.
  const Row rows[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {" \t\n\v\f\r12", 12},
      {"12abc", 12},
      {"3.4", 3},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", 2147483647},
      {"-99999999999999999999999999", INT32_MIN},
      {"", 0},
      {"abc", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {" - 1", 0},
      {"\n", 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(common::read_i32(r.text), r.want) << "text '" << r.text << "'";
}

}  // namespace
