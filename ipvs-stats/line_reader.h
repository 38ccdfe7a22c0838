#pragma once
// The director file, line by line, within bounds: no line and no file can
// make the report read or hold more than these.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace ipvs_stats {

// A line's longest, its line feed counted: more than 4095 bytes before the
// line feed is more than any director file needs.
inline constexpr size_t kMaxLineBytes = 4096;
// The longest file: some 300,000 server lines.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

enum class ReadResult { kLine, kEnd, kTooLong, kTooLarge, kError };

// Reads `in` into one buffer that lives as long as the reader: each read
// takes what is there, up to the buffer's room, so that lines that come one
// by one (a pipe) are handled as they come.
struct LineReader {
  explicit LineReader(FILE* f);
  FILE* in;
  // Called before each read, which may wait for more input.
  void (*before_read)(void* ctx) = nullptr;
  void* ctx = nullptr;
  std::unique_ptr<char[]> buf;
  size_t start = 0;  // of the next line in buf
  size_t end = 0;    // of what was read into buf
  size_t total = 0;  // bytes read from `in`
  bool eof = false;
};

// The next line as read, its line feed included when it has one (the last
// line may lack it), valid until the next call; kEnd after the last line.
// kTooLong when a line is longer than kMaxLineBytes, kTooLarge when the file
// holds more than kMaxFileBytes, kError when a read fails: the lines before
// were whole, the rest is not read.
ReadResult next_line(LineReader& r, std::string_view* line);

}  // namespace ipvs_stats
