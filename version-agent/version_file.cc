#include "version-agent/version_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace version_agent {

namespace {

// Reads the next line, without its line feed, into `line`. False at end of
// input or on a read error before any byte of the line, or when the line or
// the file so far (`total`) passes its bound; a line cut short by a bound is
// not returned.
bool read_bounded_line(FILE* in, std::string& line, size_t& total) {
  line.clear();
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (++total > kVersionFileMaxBytes) return false;
    if (c == '\n') return true;
    if (line.size() == kVersionLineMaxBytes) return false;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

void read_version_values(FILE* in, VersionValues& values) {
  values.clear();
  std::string line;
  size_t total = 0;
  while (read_bounded_line(in, line, total)) {
    const char* sep = strstr(line.c_str(), ": ");
    if (sep != nullptr) values.emplace_back(sep + 2);
  }
}

int load_version_file(const char* path, VersionValues& values) {
  values.clear();
  // Non-blocking, and only a regular file: a FIFO or a device would hold
  // the agent, and snmpd with it, before its first answer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  FILE* in = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
  if (in == nullptr) {
    close(fd);
    return 0;
  }
  read_version_values(in, values);
  fclose(in);
  return 0;
}

}  // namespace version_agent
