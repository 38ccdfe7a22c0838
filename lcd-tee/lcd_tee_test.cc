/*
 * Tests copy_pieces, open_lcd and run by feeding them input over SOCK_SEQPACKET socket pairs,
 * where each send or write arrives as one record, so a test can check where each piece began and
 * ended. Input goes through pieces_input or a temporary file, and output is collected with drain,
 * which closes the writer so its reads can end. The cases cover these rules: each read goes out
 * whole to both outputs; input that is already available is cut at kPieceSize; a missing, failing
 * or duplicate LCD descriptor leaves the output intact; run closes the LCD, never creates it, and
 * survives both SIGPIPE and a FIFO that has no reader.
 */
#include "lcd-tee/lcd_tee.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

using Records = std::vector<std::string>;

// A datagram-like pipe: every write arrives as one record, so a test can see
// exactly where the writes of copy_pieces began and ended.
struct RecordPipe {
  common::UniqueFd reader, writer;
};

RecordPipe record_pipe() {
  int fds[2];
  // If socketpair fails, a default-constructed RecordPipe comes back and the test's expectations
  // fail, so the helper does not abort.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {};
  return {common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// Every record left in the pipe; closes the writer first so the read ends.
Records drain(RecordPipe& p) {
  // Without this reset, recv would block for ever once the queued records ran out; with it, recv
  // returns 0 after the last record.
  p.writer.reset();
  Records out;
  char buf[4096];
  for (;;) {
    // Each recv takes exactly one record; recv cuts off a record longer than buf, so each piece
    // under test must fit in 4096 bytes.
    const ssize_t n = ::recv(p.reader.fd, buf, sizeof buf, 0);
    // Zero means the writer is closed and every record has been read; an error also ends the drain
    // with what was gathered.
    if (n <= 0) return out;
    out.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

std::string joined(const Records& r) {
  std::string s;
  for (const auto& piece : r) s += piece;
  return s;
}

// Bytes of every value, in order, repeated to the length asked for.
std::string all_byte_values(std::size_t len) {
  std::string s(len, '\0');
  // Length 300, for example, gives the bytes 0 to 255 and then 0 to 43, so a byte that is moved or
  // lost changes the contents.
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, which is why it writes into templ's own buffer; on
    // failure path stays empty and the tests stop at their ASSERT.
    std::string templ = std::string(base ? base : "/tmp") + "/lcd_tee_test.XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~TempDir() {
    // The path is quoted in single quotes for the shell; (void)! discards the result of system.
    if (!path.empty()) (void)!std::system(("rm -rf '" + path + "'").c_str());
  }
};

bool write_file(const std::string& path, const std::string& data) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // A single write; a short write counts as failure just as an error does.
  return fd.valid() &&
         ::write(fd.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::string read_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  std::string s;
  char buf[4096];
  ssize_t n;
  // The loop stops at end of file, on a read error or when the open failed, so a missing file
  // reads as "".
  while (fd.valid() && (n = ::read(fd.fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Input that arrives in the given pieces, then ends.
common::UniqueFd pieces_input(const Records& pieces) {
  RecordPipe p = record_pipe();
  // Every piece is queued before copy_pieces runs; when this function returns, only the reader is
  // kept and the writer is destroyed, so the reader sees end of input after the last record.
  for (const auto& piece : pieces) (void)!::send(p.writer.fd, piece.data(), piece.size(), 0);
  return std::move(p.reader);
}

TEST(CopyPieces, EachReadGoesOutWholeToBothOutputs) {
  struct Row {
    const char* name;
    Records pieces;
  };
  const Row rows[] = {
      {"one byte", {"a"}},
      {"pieces as they arrive", {"a", "bc", "def", "\n"}},
      {"a piece that fills the buffer", {std::string(1024, 'x'), "y"}},
      {"control bytes and NUL", {std::string("\0\x01\r\n\x1b[2J\x7f\xff", 10), "z"}},
  };
  for (const auto& row : rows) {
    common::UniqueFd in = pieces_input(row.pieces);
    RecordPipe out = record_pipe(), lcd = record_pipe();
    lcdtee::copy_pieces(in.fd, out.writer.fd, lcd.writer.fd);
    // Comparing the records, not the joined bytes, checks that each read became exactly one write
    // on each output.
    EXPECT_EQ(drain(out), row.pieces) << row.name;
    EXPECT_EQ(drain(lcd), row.pieces) << row.name;
  }
}

TEST(CopyPieces, InputAvailableAtOnceIsSplitAtTheBufferSize) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Length 0 expects no record at all; the other lengths fall just below, on and just above whole
  // multiples of the piece size.
  for (const std::size_t len : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
    const std::string data = all_byte_values(len);
    const std::string path = dir.path + "/input";
    ASSERT_TRUE(write_file(path, data));
    common::UniqueFd in(::open(path.c_str(), O_RDONLY));
    RecordPipe out = record_pipe(), lcd = record_pipe();
    lcdtee::copy_pieces(in.fd, out.writer.fd, lcd.writer.fd);

    std::vector<std::size_t> want;
    // With a piece size K, a length of 2K+3 expects the sizes K, K, 3; a length of 0 leaves want
    // empty.
    for (std::size_t left = len; left > 0; left -= std::min(left, lcdtee::kPieceSize))
      want.push_back(std::min(left, lcdtee::kPieceSize));
    const Records got_out = drain(out), got_lcd = drain(lcd);
    std::vector<std::size_t> out_sizes, lcd_sizes;
    for (const auto& r : got_out) out_sizes.push_back(r.size());
    for (const auto& r : got_lcd) lcd_sizes.push_back(r.size());
    EXPECT_EQ(out_sizes, want) << "length " << len;
    EXPECT_EQ(lcd_sizes, want) << "length " << len;
    EXPECT_EQ(joined(got_out), data) << "length " << len;
    EXPECT_EQ(joined(got_lcd), data) << "length " << len;
  }
}

TEST(CopyPieces, WithoutAnLcdOnlyOutputIsWritten) {
  const Records pieces = {"abc", "de"};
  {
    common::UniqueFd in = pieces_input(pieces);
    RecordPipe out = record_pipe();
    // -1 stands for an LCD that could not be opened.
    lcdtee::copy_pieces(in.fd, out.writer.fd, -1);
    EXPECT_EQ(drain(out), pieces) << "no LCD";
  }
  {
    // open() hands a closed stdout's number to the LCD: it must not get every piece twice.
    common::UniqueFd in = pieces_input(pieces);
    RecordPipe out = record_pipe();
    lcdtee::copy_pieces(in.fd, out.writer.fd, out.writer.fd);
    EXPECT_EQ(drain(out), pieces) << "LCD on the output's descriptor";
  }
}

TEST(CopyPieces, AFailingOutputDoesNotStopTheOther) {
  const Records pieces = {"first", std::string(1024, 'm'), "last"};
  common::UniqueFd read_only(::open("/dev/null", O_RDONLY));  // every write to it fails
  ASSERT_TRUE(read_only.valid());
  {
    common::UniqueFd in = pieces_input(pieces);
    RecordPipe out = record_pipe();
    // Every write to the LCD fails, yet each piece must still reach the output, in order.
    lcdtee::copy_pieces(in.fd, out.writer.fd, read_only.fd);
    EXPECT_EQ(drain(out), pieces) << "failing LCD";
  }
  {
    common::UniqueFd in = pieces_input(pieces);
    RecordPipe lcd = record_pipe();
    lcdtee::copy_pieces(in.fd, read_only.fd, lcd.writer.fd);
    EXPECT_EQ(drain(lcd), pieces) << "failing output";
  }
}

TEST(CopyPieces, AReadErrorEndsTheCopy) {
  common::UniqueFd write_only(::open("/dev/null", O_WRONLY));  // every read from it fails
  ASSERT_TRUE(write_only.valid());
  RecordPipe out = record_pipe(), lcd = record_pipe();
  // The first read fails, so the copy ends before it writes anything to either output.
  lcdtee::copy_pieces(write_only.fd, out.writer.fd, lcd.writer.fd);
  EXPECT_TRUE(drain(out).empty());
  EXPECT_TRUE(drain(lcd).empty());
}

TEST(Run, OpensTheLcdForPlainWritesAndClosesIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string lcd_path = dir.path + "/lcd";
  // Neither truncated nor appended to: the new bytes overwrite from the start.
  ASSERT_TRUE(write_file(lcd_path, "XXXXXXXX"));
  common::UniqueFd in = pieces_input({"ab", "c"});
  RecordPipe out = record_pipe();
  // Opening and closing a descriptor finds the lowest free number; after run, a fresh open gets
  // the same number only if run closed the LCD descriptor it opened.
  const int next_free = ::open("/dev/null", O_RDONLY);
  ::close(next_free);
  lcdtee::run(in.fd, out.writer.fd, lcd_path.c_str());
  common::UniqueFd probe(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(probe.fd, next_free) << "the LCD descriptor was left open";

  // Three bytes overwrote the first three X's and the rest is still there, which shows the file
  // was neither truncated nor opened with O_APPEND.
  EXPECT_EQ(read_file(lcd_path), "abcXXXXX");
  EXPECT_EQ(drain(out), (Records{"ab", "c"}));
}

TEST(Run, WithoutTheLcdCopiesToOutputAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string lcd_path = dir.path + "/lcd";
  common::UniqueFd in = pieces_input({"ab", "c"});
  RecordPipe out = record_pipe();
  lcdtee::run(in.fd, out.writer.fd, lcd_path.c_str());
  EXPECT_EQ(drain(out), (Records{"ab", "c"}));
  struct stat st;
  // stat must fail: run may open the LCD only if it already exists, and must not create it.
  EXPECT_NE(::stat(lcd_path.c_str(), &st), 0) << "the LCD path was created";
}

TEST(OpenLcd, OpensWhatCanTakeBytesAndLeavesItBlocking) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/file", fifo = dir.path + "/fifo";
  ASSERT_TRUE(write_file(file, ""));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string path;
    bool reader;  // a reader holds the FIFO open
    bool opens;
  };
  const Row rows[] = {
      {"a file", file, false, true},
      {"a FIFO with a reader", fifo, true, true},
      {"a FIFO without a reader", fifo, false, false},
      {"a missing path", dir.path + "/none", false, false},
  };
  for (const auto& row : rows) {
    // The reader opens with O_NONBLOCK because a blocking read-only open of a FIFO would wait for
    // a writer.
    common::UniqueFd reader(row.reader ? ::open(row.path.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    alarm(10);  // a blocking open of the FIFO would wait for a reader for ever
    common::UniqueFd lcd(lcdtee::open_lcd(row.path.c_str()));
    alarm(0);
    EXPECT_EQ(lcd.valid(), row.opens) << row.name;
    if (!lcd.valid()) continue;
    const int flags = ::fcntl(lcd.fd, F_GETFL);
    // The LCD is write-only and blocking, and it has no O_APPEND, so writes to a file start at its
    // beginning.
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY) << row.name;
    EXPECT_EQ(flags & (O_NONBLOCK | O_APPEND), 0) << row.name;
  }
}

// Runs the program's loop in a child with SIGPIPE at its default, as a shell
// would start it; `pieces` are its input.
void run_in_child(const Records& pieces, int out, const std::string& lcd_path) {
  common::UniqueFd in = pieces_input(pieces);
  ::signal(SIGPIPE, SIG_DFL);
  alarm(10);
  lcdtee::run(in.fd, out, lcd_path.c_str());
  // EXPECT_EXIT needs the statement to end the process; exiting with 0 marks a normal return from
  // run.
  std::exit(0);
}

TEST(Run, AReaderThatLeavesCostsOnlyItsOutput) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string lcd_path = dir.path + "/lcd";
  ASSERT_TRUE(write_file(lcd_path, ""));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  common::UniqueFd gone(fds[0]), out(fds[1]);
  gone.reset();  // every write to `out` now fails with EPIPE
  EXPECT_EXIT(run_in_child({"ab", "c"}, out.fd, lcd_path), testing::ExitedWithCode(0), "");
  // The output failed on each write, yet the LCD still received every byte.
  EXPECT_EQ(read_file(lcd_path), "abc");
}

TEST(Run, AFifoWithoutAReaderIsNoLcd) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string lcd_path = dir.path + "/lcd";
  ASSERT_EQ(::mkfifo(lcd_path.c_str(), 0600), 0);
  RecordPipe out = record_pipe();
  // Without a reader, the FIFO must not be opened as the LCD; the alarm ends the child if run
  // blocks in its open, and the output must still receive both pieces.
  EXPECT_EXIT(run_in_child({"ab", "c"}, out.writer.fd, lcd_path), testing::ExitedWithCode(0), "");
  EXPECT_EQ(drain(out), (Records{"ab", "c"}));
}

}  // namespace
