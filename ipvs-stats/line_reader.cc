#include "ipvs-stats/line_reader.h"

#include <cstring>

namespace ipvs_stats {

namespace {

constexpr size_t kBufBytes = 65536;  // a multiple of kMaxLineBytes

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
    const size_t n = std::fread(r.buf.get() + r.end, 1, kBufBytes - r.end, r.in);
    r.end += n;
    r.total += n;
    if (r.total > kMaxFileBytes) return ReadResult::kTooLarge;
    if (n == 0) {
      if (std::ferror(r.in)) return ReadResult::kError;
      r.eof = true;
    }
  }
}

}  // namespace ipvs_stats
