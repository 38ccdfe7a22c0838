// The version file reader, checked against a plain model: lines split at
// line feeds, each cut at its first NUL, the value behind the first ": ",
// and the loading ended by a line or a file beyond its bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/mem_file.h"
#include "version-agent/version_file.h"

namespace {

version_agent::VersionValues model(const uint8_t* data, size_t size) {
  version_agent::VersionValues values;
  size_t start = 0;
  while (start < size) {
    const auto* lf = static_cast<const uint8_t*>(memchr(data + start, '\n', size - start));
    const size_t end = lf != nullptr ? static_cast<size_t>(lf - data) : size;
    // Past a bound the loading ends; the line that passes it yields nothing.
    if (end - start > version_agent::kVersionLineMaxBytes) break;
    if ((lf != nullptr ? end + 1 : end) > version_agent::kVersionFileMaxBytes) break;
    std::string line(reinterpret_cast<const char*>(data + start), end - start);
    line.resize(strlen(line.c_str()));
    const size_t sep = line.find(": ");
    if (sep != std::string::npos) values.push_back(line.substr(sep + 2));
    start = end + 1;
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* in = fuzz::open_bytes(data, size);
  if (in == nullptr) return 0;
  version_agent::VersionValues values{"left over from before"};
  version_agent::read_version_values(in, values);
  fclose(in);
  if (values != model(data, size)) abort();
  return 0;
}
