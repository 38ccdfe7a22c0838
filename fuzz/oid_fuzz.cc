// Request OID reading, checked against a plain model of the rule built on
// strtol, for either agent's base, k from 1 to 5 and any count of numbers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lineproto/protocol.h"

namespace {

constexpr char kStatusBase[] = ".1.3.6.1.4.1.61492.4.2.1.2";
constexpr char kVersionBase[] = ".1.3.6.1.4.1.61492.4.2.1.1";
constexpr int32_t kUntouched = 0x5a5a5a5a;

int32_t model_number(const char* s) {
  errno = 0;
  const long long v = strtoll(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Every dot behind the base starts one number; all are counted, the first k read.
int model_parse(const char* base, const char* line, int32_t* out, int k) {
  for (int i = 0; i < k; ++i) out[i] = 0;
  const size_t n = strlen(base);
  if (strncmp(line, base, n) != 0) return -1;
  const char* p = line + n;
  if (*p == '\n' || *p == '\0') return 0;
  if (*p != '.') return -1;
  int count = 0;
  for (const char* q = p; *q != '\0'; ++q) count += *q == '.';
  for (int i = 0; i < count && i < k; ++i) {
    out[i] = model_number(p + 1);
    p = strchr(p + 1, '.');
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int k = 1 + data[0] % 5;
  const char* base = (data[0] & 0x80) != 0 ? kVersionBase : kStatusBase;
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

  int32_t got[6], want[6];
  for (int i = 0; i < 6; ++i) got[i] = want[i] = kUntouched;
  const int r = lineproto::parse_oid_numbers(base, line.c_str(), got, k);
  const int m = model_parse(base, line.c_str(), want, k);
  if (r != m) abort();
  for (int i = 0; i < 6; ++i) {
    if (got[i] != want[i]) abort();  // also: nothing written past k
  }
  return 0;
}
