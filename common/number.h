#pragma once
#include <cstdint>

namespace common {

// Reads a decimal number the way strtol(s, nullptr, 10) does (leading white
// space, one sign, digits up to the first non-digit, no digits reads as 0)
// and clamps it to the signed 32-bit range. Works in 64 bits, so the answer
// is the same whether long has 32 or 64 bits. `s` must not be null.
int32_t read_i32(const char* s);

}  // namespace common
