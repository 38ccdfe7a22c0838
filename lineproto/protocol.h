#pragma once
// The line protocol that snmpd's pass_persist speaks with a sub-agent over
// its standard input and output: command lines "PING", "get", "getnext"
// (and "set", which these read-only agents refuse), each followed by the
// lines that belong to it, and one flushed answer per request. Each agent
// owns its loop: it takes requests with next_request and answers them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace lineproto {

// The most bytes of a request line that are kept, its line feed included. No
// OID that snmpd sends comes near it; a longer line is read to its end all
// the same and answered "NONE", so that no input can make an agent allocate
// without limit.
inline constexpr size_t kMaxRequestLine = 4096;

// Lines read with read(2) from descriptor `fd`. The buffer holds whole lines,
// each cut to max_line + 1 bytes at most (a cut line thus stays longer than
// max_line), then the start of the next one; it never holds more than one
// read's worth beyond what was asked for.
struct LineReader {
  int fd = -1;
  size_t max_line = kMaxRequestLine;
  std::string buf{};
  size_t pos = 0;          // start of the first line not handed out yet
  size_t partial = 0;      // bytes kept of the unfinished line at the end of buf
  bool at_end = false;     // end of input or a read error seen
  bool after_set = false;  // the last request was a set: an empty line next is its terminator
};

// One read(2) into the buffer; false (and at_end set) at end of input or on
// an error other than EINTR.
bool fill(LineReader& r);

enum class Command { Ping, Get, GetNext, Set, Other };

// Classifies a command line; matches whole lines exactly, line feed included.
Command classify(std::string_view line);

struct Request {
  Command command = Command::Other;
  std::string oid;       // get and getnext: the OID line as read, line feed included
  bool oid_cut = false;  // that line was longer than max_line
};

// True when next_request will not have to wait for input: a whole request,
// with the lines that belong to it, is buffered, or the input has ended.
bool request_ready(const LineReader& r);

// Reads the next request, reading the descriptor as needed. 1: `req` holds
// it; 0: the input ended before a command line; -1: it ended inside a
// request (the agent then exits with status 1). "set" reads its OID and value
// lines; an empty line right after them is read and passed over.
int next_request(LineReader& r, Request& req);

// Writes and flushes the answers that the protocol gives by itself: "PONG"
// to PING, "not-writable" to set, "NONE" to any other line and to a get or
// getnext whose OID line was cut. False, having written nothing, for a get or
// getnext that the agent must answer.
bool answer_by_protocol(const Request& req, FILE* out);

// Reads the numbers behind `base` in an OID line: the first k into
// out[0..k-1], which are all set to 0 first. Returns how many numbers the
// line names (each dot behind the base begins one; 0 for the base itself,
// optionally followed by a line feed), which may be more than k; or -1 when
// the line does not begin with the base or anything but a dot follows the
// base, all k then being 0. Each number reads as common::read_i32 reads it,
// from the text behind its dot.
int parse_oid_numbers(const char* base, const char* line, int32_t* out, int k);

// Writes a one-line answer ("PONG", "NONE", ...) and flushes.
void write_line(FILE* out, const char* text);

}  // namespace lineproto
