#include "version-agent/version_file.h"

#include <cstring>

#include "lineproto/protocol.h"

namespace version_agent {

void read_version_values(FILE* in, VersionValues& values) {
  values.clear();
  lineproto::LineReader reader{in, {}};
  while (lineproto::read_line(reader)) {
    const char* line = reader.line.c_str();
    const char* sep = strstr(line, ": ");
    if (sep == nullptr) continue;
    const char* value = sep + 2;
    size_t len = strlen(value);
    if (len > 0 && value[len - 1] == '\n') --len;
    values.emplace_back(value, len);
  }
}

int load_version_file(const char* path, VersionValues& values) {
  values.clear();
  FILE* in = fopen(path, "r");
  if (in == nullptr) return -1;
  read_version_values(in, values);
  fclose(in);
  return 0;
}

}  // namespace version_agent
