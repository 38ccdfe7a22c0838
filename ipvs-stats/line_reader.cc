#include "ipvs-stats/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipvs_stats {

namespace {

constexpr size_t kBufBytes = 65536;  // a multiple of kMaxLineBytes

// What is there to read, up to `size` bytes: 0 at the end, -1 on an error.
// A stream without a descriptor (in memory) is read through stdio.
ssize_t read_some(FILE* in, char* buf, size_t size) {
  const int fd = fileno(in);
  if (fd < 0) {
    const size_t n = std::fread(buf, 1, size, in);
    return n == 0 && std::ferror(in) ? -1 : static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

LineReader::LineReader(FILE* f) : in(f), buf(std::make_unique_for_overwrite<char[]>(kBufBytes)) {}

ReadResult next_line(LineReader& r, std::string_view* line) {
  for (;;) {
    const char* from = r.buf.get() + r.start;
    const size_t have = r.end - r.start;
    if (const void* lf = std::memchr(from, '\n', have)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
      if (len > kMaxLineBytes) return ReadResult::kTooLong;
      *line = std::string_view(from, len);
      r.start += len;
      return ReadResult::kLine;
    }
    // Without its line feed a line this long is too long with it.
    if (have >= kMaxLineBytes) return ReadResult::kTooLong;
    if (r.eof) {
      if (have == 0) return ReadResult::kEnd;
      *line = std::string_view(from, have);
      r.start = r.end;
      return ReadResult::kLine;
    }
    std::memmove(r.buf.get(), from, have);
    r.start = 0;
    r.end = have;
    if (r.before_read != nullptr) r.before_read(r.ctx);
    const ssize_t n = read_some(r.in, r.buf.get() + r.end, kBufBytes - r.end);
    if (n < 0) return ReadResult::kError;
    r.end += static_cast<size_t>(n);
    r.total += static_cast<size_t>(n);
    if (r.total > kMaxFileBytes) return ReadResult::kTooLarge;
    if (n == 0) r.eof = true;
  }
}

}  // namespace ipvs_stats
