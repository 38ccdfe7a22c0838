#include "common/number.h"

namespace common {

namespace {
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr int64_t kMax = INT32_MAX;
constexpr int64_t kMinMagnitude = -static_cast<int64_t>(INT32_MIN);
}  // namespace

int32_t read_i32(const char* s) {
  while (is_c_space(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  // The magnitude saturates just past the largest one we could return, so
  // any number of digits stays in range.
  int64_t magnitude = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (magnitude <= kMinMagnitude) magnitude = magnitude * 10 + (*s - '0');
  }
  if (negative) return magnitude >= kMinMagnitude ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude >= kMax ? INT32_MAX : static_cast<int32_t>(magnitude);
}

}  // namespace common
