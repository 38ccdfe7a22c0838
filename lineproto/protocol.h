#pragma once
// The line protocol that snmpd's pass_persist speaks with a sub-agent over
// its standard input and output: command lines "PING", "get", "getnext"
// (and "set", which these read-only agents refuse), each followed by the
// lines that belong to it, and one flushed answer per request.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lineproto {

// While this file exists, owned by root or by the agent's own user, an
// agent waits before it reads or loads anything.
inline constexpr char kHoldFile[] = "/tmp/snmpstat.dbg";

// True when something exists at `path` (lstat: a link is not followed) and
// is owned by root or by `euid`. /tmp is world-writable, so a file that
// another user left there must not freeze the agents.
bool hold_file_holds(const char* path, uid_t euid);

// Sleeps one second at a time, through `sleep_seconds`, for as long as
// hold_file_holds(path, geteuid()) (a file of any type, a directory included).
void wait_while_held(const char* path, unsigned (*sleep_seconds)(unsigned));

// The most that serve() keeps of one request line. No OID that snmpd sends
// comes near it; a longer line is read to its end all the same and answered
// "NONE", so that no input can make an agent allocate without limit.
inline constexpr size_t kMaxRequestLine = 4096;

// Reads lines from a stdio stream (`in`), or with read(2) from descriptor
// `fd` when `in` is null, into one buffer that keeps its capacity for the
// life of the reader. The descriptor form can tell whether a whole line is
// already buffered, so a caller can poll the descriptor only when it is not.
struct LineReader {
  FILE* in = nullptr;
  std::string line{};  // the last line read, its line feed included when it had one
  int fd = -1;
  size_t max_line = SIZE_MAX;  // bytes kept of a line; the rest is read and dropped
  bool cut = false;            // the last line was longer than max_line (no line feed kept)
  std::string buf{};           // descriptor form: bytes read, not yet handed out
  size_t pos = 0;              // start of those bytes in buf
  bool at_end = false;         // descriptor form: end of input or a read error seen
};

// Reads the next line into r.line. False at end of input or on a read error
// before any byte of the line; a last line without line feed is returned as is.
bool read_line(LineReader& r);

// Descriptor form: true when read_line will not have to wait for input (a
// whole line is buffered, or the input has ended). Always true for a stream.
bool line_ready(const LineReader& r);

enum class Command { Ping, Get, GetNext, Set, Other };

// Classifies a command line; matches whole lines exactly, line feed included.
Command classify(const std::string& line);

// Reads the numbers behind `base` in an OID line: the first k into
// out[0..k-1], which are all set to 0 first. Returns how many numbers the
// line names (each dot behind the base begins one; 0 for the base itself,
// optionally followed by a line feed), which may be more than k; or -1 when
// the line does not begin with the base or anything but a dot follows the
// base, all k then being 0. Each number reads as read_i32 reads it, from the
// text behind its dot.
int parse_oid_numbers(const char* base, const char* line, int32_t* out, int k);

// Answers requests read from `in` on `out` until input ends, and returns the
// exit status: 0 when no command line can be read, 1 when a line that belongs
// to a request cannot be read.
//   before_command(): runs for every command line before it is looked at
//     (not for the lines that belong to a request).
//   answer(bool next, const char* oid_line, FILE* out) -> bool: writes the
//     whole answer to a get (next false) or getnext, or returns false having
//     written nothing, and "NONE" is written instead.
//   idle(): runs before a command line is read whenever none is ready
//     (line_ready false), to do other work while the agent waits for one.
// "set" reads its OID and value lines and is refused with "not-writable"; an
// empty line right after it is read and not answered. Every other line gets
// "NONE", and so does a request whose OID line is longer than kMaxRequestLine.
// Output is flushed once per answer.
template <typename BeforeCommand, typename Answer, typename Idle>
int serve(LineReader& in, FILE* out, BeforeCommand before_command, Answer answer, Idle idle);
template <typename BeforeCommand, typename Answer>
int serve(LineReader& in, FILE* out, BeforeCommand before_command, Answer answer) {
  return serve(in, out, before_command, answer, [] {});
}

// Writes a one-line answer ("PONG", "NONE", ...) and flushes.
void write_line(FILE* out, const char* text);

template <typename BeforeCommand, typename Answer, typename Idle>
int serve(LineReader& in, FILE* out, BeforeCommand before_command, Answer answer, Idle idle) {
  in.max_line = kMaxRequestLine;
  bool after_set = false;
  for (;;) {
    if (!line_ready(in)) idle();
    if (!read_line(in)) break;
    if (after_set) {
      after_set = false;
      if (in.line == "\n") continue;  // the terminator snmpd sends behind a set
    }
    before_command();
    switch (classify(in.line)) {
      case Command::Ping:
        write_line(out, "PONG");
        break;
      case Command::Get:
      case Command::GetNext: {
        const bool next = classify(in.line) == Command::GetNext;
        if (!read_line(in)) return 1;
        if (in.cut || !answer(next, in.line.c_str(), out)) fputs("NONE\n", out);
        fflush(out);
        break;
      }
      case Command::Set:
        if (!read_line(in) || !read_line(in)) return 1;
        write_line(out, "not-writable");
        after_set = true;
        break;
      case Command::Other:
        write_line(out, "NONE");
        break;
    }
  }
  return 0;
}

}  // namespace lineproto
