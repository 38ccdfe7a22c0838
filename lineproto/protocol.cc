#include "lineproto/protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lineproto/number.h"

namespace lineproto {

bool hold_file_holds(const char* path, uid_t euid) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return st.st_uid == 0 || st.st_uid == euid;
}

void wait_while_held(const char* path, unsigned (*sleep_seconds)(unsigned)) {
  while (hold_file_holds(path, geteuid())) sleep_seconds(1);
}

namespace {

constexpr size_t kReadChunk = 4096;

// Appends a byte of the current line unless the line is already full.
void keep(LineReader& r, char c) {
  if (r.line.size() < r.max_line) {
    r.line.push_back(c);
  } else {
    r.cut = true;
  }
}

bool read_stream_line(LineReader& r) {
  bool any = false;
  int c;
  while ((c = getc_unlocked(r.in)) != EOF) {
    any = true;
    if (c == '\n' && r.cut) return true;  // a cut line keeps no line feed
    keep(r, static_cast<char>(c));
    if (c == '\n') return true;
  }
  return any;
}

// Reads more bytes into r.buf; false at end of input or on an error.
bool fill(LineReader& r) {
  if (r.at_end) return false;
  if (r.pos == r.buf.size()) {
    r.buf.clear();
    r.pos = 0;
  }
  const size_t old = r.buf.size();
  r.buf.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = read(r.fd, r.buf.data() + old, kReadChunk);
  } while (n < 0 && errno == EINTR);
  r.buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n <= 0) r.at_end = true;
  return n > 0;
}

bool read_fd_line(LineReader& r) {
  bool any = false;
  for (;;) {
    if (r.pos == r.buf.size() && !fill(r)) return any;
    const char* start = r.buf.data() + r.pos;
    const size_t avail = r.buf.size() - r.pos;
    const auto* lf = static_cast<const char*>(memchr(start, '\n', avail));
    const size_t n = lf != nullptr ? static_cast<size_t>(lf - start) + 1 : avail;
    any = true;
    for (size_t i = 0; i < n; ++i) {
      if (start[i] == '\n' && r.cut) break;
      keep(r, start[i]);
    }
    r.pos += n;
    // Dropped bytes of a long line leave nothing behind in the buffer.
    if (r.pos == r.buf.size()) {
      r.buf.clear();
      r.pos = 0;
    }
    if (lf != nullptr) return true;
  }
}

}  // namespace

bool read_line(LineReader& r) {
  r.line.clear();
  r.cut = false;
  return r.in != nullptr ? read_stream_line(r) : read_fd_line(r);
}

bool line_ready(const LineReader& r) {
  if (r.in != nullptr || r.at_end) return true;
  return memchr(r.buf.data() + r.pos, '\n', r.buf.size() - r.pos) != nullptr;
}

Command classify(const std::string& line) {
  if (line == "PING\n") return Command::Ping;
  if (line == "get\n") return Command::Get;
  if (line == "getnext\n") return Command::GetNext;
  if (line == "set\n") return Command::Set;
  return Command::Other;
}

int parse_oid_numbers(const char* base, const char* line, int32_t* out, int k) {
  for (int i = 0; i < k; ++i) out[i] = 0;
  const size_t base_len = strlen(base);
  if (strncmp(line, base, base_len) != 0) return -1;
  const char* p = line + base_len;
  if (*p == '\n' || *p == '\0') return 0;
  if (*p != '.') return -1;
  // Numbers past k are counted, not read: they decide only whether a get
  // names an object exactly and where a getnext starts.
  int count = 0;
  for (; p != nullptr; p = strchr(p + 1, '.')) {
    if (count < k) out[count] = read_i32(p + 1);
    if (count < INT_MAX) ++count;
  }
  return count;
}

void write_line(FILE* out, const char* text) {
  fputs(text, out);
  fputc('\n', out);
  fflush(out);
}

}  // namespace lineproto
