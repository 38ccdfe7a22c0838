/*
 * Tests the line protocol. parse_oid_numbers is checked against a table of OID lines. next_request
 * and answer_by_protocol are checked through serve_text, which runs the agents' request loop over
 * a memfd and writes into a memory stream. request_ready is checked over a pipe that is filled one
 * step at a time. Multi-megabyte lines check that the reader's buffer stays bounded.
 */
#include "lineproto/protocol.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kBase[] = ".1.3.6.1.4.1.61492.4.2.1.2";

struct OidRow {
  std::string line;
  int k;
  int want_rc;
  // The expected values of out[0..k-1]; any entries past k are unused.
  int32_t want[5];
};

TEST(ParseOidNumbers, CountsTheNumbersAndReadsTheFirstK) {
  const std::string b = kBase;
  // The rows cover: the base alone, with or without a line feed, which gives 0; a trailing dot,
  // which counts as one number read as 0; numbers as read_i32 reads them, which saturates
  // out-of-range values and reads text as 0; numbers past k, which are counted but not stored; and
  // lines that do not begin with the base followed by a dot, which give -1.
  const OidRow rows[] = {
      {b + "\n", 5, 0, {0, 0, 0, 0, 0}},
      {b, 5, 0, {0, 0, 0, 0, 0}},
      {b + ".\n", 5, 1, {0, 0, 0, 0, 0}},
      {b + ".1.1.2.1\n", 5, 4, {1, 1, 2, 1, 0}},
      {b + ".2.1.3.1.2\n", 5, 5, {2, 1, 3, 1, 2}},
      {b + ".01.+1.2.1\n", 5, 4, {1, 1, 2, 1, 0}},
      {b + ".2147483648.-2147483649\n", 5, 2, {INT32_MAX, INT32_MIN, 0, 0, 0}},
      {b + ".1..3\n", 5, 3, {1, 0, 3, 0, 0}},
      {b + ".x.7\n", 5, 2, {0, 7, 0, 0, 0}},
      {b + ".1.2.3.4.5.6\n", 5, 6, {1, 2, 3, 4, 5}},
      {b + ".1.2.3.4.5.\n", 5, 6, {1, 2, 3, 4, 5}},
      {b + ".1.2.3.4.5.6.7.8.9\n", 5, 9, {1, 2, 3, 4, 5}},
      {b + "3.1\n", 5, -1, {0, 0, 0, 0, 0}},
      {b + " \n", 5, -1, {0, 0, 0, 0, 0}},
      {" " + b + "\n", 5, -1, {0, 0, 0, 0, 0}},
      {".1.3.6.1.4.1.61492.4.2.1\n", 5, -1, {0, 0, 0, 0, 0}},
      {"\n", 5, -1, {0, 0, 0, 0, 0}},
      {b + ".7\n", 1, 1, {7, 0, 0, 0, 0}},
      {b + ".7.1\n", 1, 2, {7, 0, 0, 0, 0}},
      {b + ".7 .\n", 1, 2, {7, 0, 0, 0, 0}},
  };
  for (const OidRow& r : rows) {
    // Six slots set to 9 for k up to 5: got[k] must still hold 9 afterwards, which shows that
    // nothing was written past k.
    int32_t got[6] = {9, 9, 9, 9, 9, 9};
    const int rc = lineproto::parse_oid_numbers(kBase, r.line.c_str(), got, r.k);
    EXPECT_EQ(rc, r.want_rc) << "line '" << r.line << "' k=" << r.k;
    for (int i = 0; i < r.k; ++i)
      EXPECT_EQ(got[i], r.want[i]) << "line '" << r.line << "' number " << i;
    EXPECT_EQ(got[r.k], 9) << "line '" << r.line << "': nothing written past k";
  }
}

// A descriptor that reads `input`: a memfd, read from its start.
int input_fd(const std::string& input) {
  // memfd_create is Linux-specific; the lseek rewinds the memfd to its start so that reads see
  // input from the beginning.
  const int fd = memfd_create("input", MFD_CLOEXEC);
  if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The loop both agents run, over `input`, with an answerer that answers
// every get/getnext with one line naming the request, except OIDs holding
// "none"; `requests` counts what next_request handed out.
struct ServeResult {
  int status;
  std::string out;
  int requests;
};

ServeResult serve_text(const std::string& input, size_t* buffered = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream grows buf as output arrives; buf and len are final only after fclose.
  FILE* out = open_memstream(&buf, &len);
  lineproto::LineReader reader;
  reader.fd = input_fd(input);
  lineproto::Request req;
  int rc;
  int requests = 0;
  while ((rc = lineproto::next_request(reader, req)) == 1) {
    ++requests;
    if (lineproto::answer_by_protocol(req, out)) continue;
    // An OID that contains "none" plays an object that the answerer does not know.
    if (req.oid.find("none") != std::string::npos) {
      lineproto::write_line(out, "NONE");
    } else {
      // req.oid keeps its line feed, so none is added here; an OID line without one gives an
      // answer without one.
      fprintf(out, "%s %s", req.command == lineproto::Command::GetNext ? "next" : "get",
              req.oid.c_str());
      fflush(out);
    }
    // Records the largest capacity the buffer reached over all requests, for the memory bound
    // test.
    if (buffered != nullptr) *buffered = std::max(*buffered, reader.buf.capacity());
  }
  close(reader.fd);
  fclose(out);
  // Status 0 only when next_request reported a clean end (0); -1 maps to 1, as in the agents' exit
  // status.
  ServeResult r{rc == 0 ? 0 : 1, std::string(buf, len), requests};
  free(buf);
  return r;
}

TEST(NextRequest, AnswersEachRequestInTurn) {
  struct Row {
    const char* name;
    std::string input;
    int status;
    std::string out;
    int requests;
  };
  // With the OID rows, "." + max.substr(1) + "\n" is exactly kMaxRequestLine bytes and is
  // answered; "." + max + "\n" is one byte longer, is cut, and gets NONE. Without a line feed, "."
  // + max (kMaxRequestLine bytes) is kept whole, while ".7" + max is one byte over and is cut.
  const std::string max(lineproto::kMaxRequestLine - 1, '7');  // with its line feed: the limit
  // Only the first empty line after a set is passed over; a second one is an unknown line and gets
  // NONE, and input that ends inside a get or set gives status 1.
  const Row rows[] = {
      {"empty input", "", 0, "", 0},
      {"ping", "PING\n", 0, "PONG\n", 1},
      {"get", "get\n.1.2\n", 0, "get .1.2\n", 1},
      {"getnext", "getnext\n.1.2\n", 0, "next .1.2\n", 1},
      {"no answer", "get\nnone\n", 0, "NONE\n", 1},
      {"oid line without line feed", "get\n.1.2", 0, "get .1.2", 1},
      {"ping without line feed", "PING", 0, "NONE\n", 1},
      {"ping with carriage return", "PING\r\n", 0, "NONE\n", 1},
      {"lower-case ping", "ping\n", 0, "NONE\n", 1},
      {"blank line", "\n", 0, "NONE\n", 1},
      {"end after get", "get\n", 1, "", 0},
      {"end after getnext", "PING\ngetnext\n", 1, "PONG\n", 1},
      {"unknown request gets NONE per line", "walk\n.1.2\nx\n", 0, "NONE\nNONE\nNONE\n", 3},
      {"set is refused and its terminator swallowed", "set\n.1.2\ninteger 5\n\nPING\n", 0,
       "not-writable\nPONG\n", 2},
      {"set without terminator", "set\n.1.2\ninteger 5\nPING\n", 0, "not-writable\nPONG\n", 2},
      {"only one blank swallowed", "set\n.1\ns x\n\n\n", 0, "not-writable\nNONE\n", 2},
      {"end inside set", "set\n.1.2\n", 1, "", 0},
      {"end after set", "set\n.1.2\ninteger 5\n", 0, "not-writable\n", 1},
      {"oid line at the limit", "get\n." + max.substr(1) + "\n", 0, "get ." + max.substr(1) + "\n",
       1},
      {"oid line one byte over", "get\n." + max + "\n", 0, "NONE\n", 1},
      {"last oid line at the limit", "get\n." + max, 0, "get ." + max, 1},
      {"last oid line over it", "get\n.7" + max, 0, "NONE\n", 1},
  };
  for (const Row& r : rows) {
    const ServeResult got = serve_text(r.input);
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.out, r.out) << r.name;
    EXPECT_EQ(got.requests, r.requests) << r.name;
  }
}

TEST(RequestReady, TellsWhetherAWholeRequestIsBuffered) {
  struct Row {
    const char* name;
    std::string input;
    bool ready;
  };
  const Row rows[] = {
      {"part of a line", "PIN", false},
      {"ping", "PING\n", true},
      {"get without its oid", "get\n", false},
      {"get with part of its oid", "get\n.1.", false},
      {"get", "get\n.1\n", true},
      {"set without its value", "set\n.1\n", false},
      {"set", "set\n.1\nx\n", true},
  };
  for (const Row& r : rows) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], r.input.data(), r.input.size()), static_cast<ssize_t>(r.input.size()));
    lineproto::LineReader reader;
    reader.fd = p[0];
    // Before any fill, the buffer is empty and the input has not ended, so no request can be
    // ready.
    EXPECT_FALSE(lineproto::request_ready(reader)) << r.name << ": nothing read yet";
    // The inputs are small enough that one read takes all of them from the pipe.
    ASSERT_TRUE(lineproto::fill(reader)) << r.name;
    EXPECT_EQ(lineproto::request_ready(reader), r.ready) << r.name;
    // Closing the write end lets the next fill see end of input.
    close(p[1]);
    if (!r.ready) {
      EXPECT_FALSE(lineproto::fill(reader)) << r.name;
      // Once at_end is set, request_ready is true even for an unfinished request, because
      // next_request will then return at once with 0 or -1.
      EXPECT_TRUE(lineproto::request_ready(reader)) << r.name << ": the input has ended";
    }
    close(p[0]);
  }
}

TEST(NextRequest, ALineLongerThanTheCapIsReadToItsEndAndAnsweredNone) {
  const std::string huge(3 * 1024 * 1024, '7');
  // The answers expected: PING plus 3 MiB is an unknown line (NONE); a get with an OID line far
  // past the limit (NONE); a normal get; PING (PONG); and a final unterminated line, counted as a
  // line at end of input (NONE).
  const std::string input = "PING" + huge + "\nget\n.1." + huge + "\nget\n.1.2\nPING\n" + huge;
  size_t buffered = 0;
  const ServeResult got = serve_text(input, &buffered);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "NONE\nNONE\nget .1.2\nPONG\nNONE\n");
  // Each overlong line keeps at most max_line + 1 bytes, so capacity stays within a small multiple
  // of the limit even though each line is 3 MiB.
  EXPECT_LE(buffered, 4 * lineproto::kMaxRequestLine);
}

}  // namespace
