#include "lineproto/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/number.h"

namespace lineproto {

namespace {

constexpr size_t kReadChunk = 4096;

// The next whole line at or after `p`: false when only part of one is
// buffered (at the end of input the rest counts as a line).
bool whole_line(const LineReader& r, size_t& p, std::string_view& line) {
  if (p >= r.buf.size() - (r.at_end ? 0 : r.partial)) return false;
  const void* lf = memchr(r.buf.data() + p, '\n', r.buf.size() - p);
  const size_t end = lf != nullptr
                         ? static_cast<size_t>(static_cast<const char*>(lf) - r.buf.data()) + 1
                         : r.buf.size();
  line = std::string_view(r.buf).substr(p, end - p);
  p = end;
  return true;
}

// Hands out the next line, reading as needed; false at end of input.
bool read_line(LineReader& r, std::string_view& line) {
  while (!whole_line(r, r.pos, line)) {
    if (!fill(r) && r.pos >= r.buf.size()) return false;
  }
  return true;
}

}  // namespace

bool fill(LineReader& r) {
  if (r.at_end) return false;
  r.buf.erase(0, r.pos);  // what was handed out is no longer needed
  r.pos = 0;
  char chunk[kReadChunk];
  ssize_t n;
  do {
    n = read(r.fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    r.at_end = true;
    r.partial = 0;
    return false;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (chunk[i] != '\n') {
      // One byte past the limit is kept, so that a cut line stays longer.
      if (r.partial <= r.max_line) {
        r.buf.push_back(chunk[i]);
        ++r.partial;
      }
      continue;
    }
    if (r.partial + 1 > r.max_line) {  // cut: max_line bytes and the line feed
      r.buf.resize(r.buf.size() - r.partial + r.max_line);
    }
    r.buf.push_back('\n');
    r.partial = 0;
  }
  return true;
}

Command classify(std::string_view line) {
  if (line == "PING\n") return Command::Ping;
  if (line == "get\n") return Command::Get;
  if (line == "getnext\n") return Command::GetNext;
  if (line == "set\n") return Command::Set;
  return Command::Other;
}

bool request_ready(const LineReader& r) {
  if (r.at_end) return true;
  size_t p = r.pos;
  std::string_view line;
  if (!whole_line(r, p, line)) return false;
  if (r.after_set && line == "\n" && !whole_line(r, p, line)) return false;
  switch (classify(line)) {
    case Command::Get:
    case Command::GetNext:
      return whole_line(r, p, line);
    case Command::Set:
      return whole_line(r, p, line) && whole_line(r, p, line);
    default:
      return true;
  }
}

int next_request(LineReader& r, Request& req) {
  std::string_view line;
  if (!read_line(r, line)) return 0;
  if (r.after_set) {
    r.after_set = false;
    if (line == "\n" && !read_line(r, line)) return 0;  // the terminator snmpd sends behind a set
  }
  req.command = classify(line);
  req.oid.clear();
  req.oid_cut = false;
  switch (req.command) {
    case Command::Get:
    case Command::GetNext:
      if (!read_line(r, line)) return -1;
      req.oid = line;
      req.oid_cut = line.size() > r.max_line;
      return 1;
    case Command::Set:
      if (!read_line(r, line) || !read_line(r, line)) return -1;
      r.after_set = true;
      return 1;
    default:
      return 1;
  }
}

bool answer_by_protocol(const Request& req, FILE* out) {
  switch (req.command) {
    case Command::Ping:
      write_line(out, "PONG");
      return true;
    case Command::Set:
      write_line(out, "not-writable");
      return true;
    case Command::Other:
      write_line(out, "NONE");
      return true;
    case Command::Get:
    case Command::GetNext:
      if (req.oid_cut) write_line(out, "NONE");
      return req.oid_cut;
  }
  return false;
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
    if (count < k) out[count] = common::read_i32(p + 1);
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
