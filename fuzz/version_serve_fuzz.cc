// The version agent's request loop over any byte stream. The input is a
// version file, a form feed, then the bytes that arrive on standard input.
// Every answer written must be one the protocol allows, and a value answer
// must name a loaded entry and carry its value, cut as served.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text_cut.h"
#include "fuzz/mem_file.h"
#include "lineproto/protocol.h"
#include "version-agent/version_answer.h"
#include "version-agent/version_file.h"

namespace {

void check_answers(std::string_view out, const version_agent::VersionValues& values) {
  const std::string base = std::string(version_agent::kBaseOid) + ".";
  auto next_line = [&out](std::string_view& line) {
    const size_t lf = out.find('\n');
    if (lf == std::string_view::npos) abort();  // every answer line is whole
    line = out.substr(0, lf);
    out.remove_prefix(lf + 1);
  };
  while (!out.empty()) {
    std::string_view line;
    next_line(line);
    if (line == "PONG" || line == "NONE" || line == "not-writable") continue;
    if (line.substr(0, base.size()) != base) abort();
    const std::string number(line.substr(base.size()));
    char* end = nullptr;
    const long n = strtol(number.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || static_cast<size_t>(n) > values.size()) abort();
    if (std::to_string(n) != number) abort();  // the plain number, no zeros or sign
    std::string_view type, value;
    next_line(type);
    next_line(value);
    const std::string& whole = values[static_cast<size_t>(n) - 1];
    if (type != "string" || value != whole.substr(0, common::cut_length(whole))) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* ff = static_cast<const uint8_t*>(memchr(data, '\f', size));
  const size_t file_size = ff != nullptr ? static_cast<size_t>(ff - data) : 0;
  const uint8_t* requests = ff != nullptr ? ff + 1 : data;
  const size_t request_size = size - static_cast<size_t>(requests - data);

  version_agent::VersionValues values;
  FILE* file = fuzz::open_bytes(data, file_size);
  const int in = fuzz::bytes_fd(requests, request_size);
  char* out_buf = nullptr;
  size_t out_size = 0;
  FILE* out = open_memstream(&out_buf, &out_size);
  if (file == nullptr || in < 0 || out == nullptr) abort();
  version_agent::read_version_values(file, values);
  fclose(file);

  lineproto::LineReader reader;
  reader.fd = in;
  const int status = version_agent::serve_versions(values, reader, out);
  close(in);
  fclose(out);
  if (status != 0 && status != 1) abort();
  check_answers(std::string_view(out_buf, out_size), values);
  free(out_buf);
  return 0;
}
