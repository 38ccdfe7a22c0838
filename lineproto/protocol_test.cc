#include "lineproto/protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char kBase[] = ".1.3.6.1.4.1.61492.4.2.1.2";

struct OidRow {
  std::string line;
  int k;
  int want_rc;
  int32_t want[5];
};

TEST(ParseOidNumbers, CountsTheNumbersAndReadsTheFirstK) {
  const std::string b = kBase;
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
    int32_t got[6] = {9, 9, 9, 9, 9, 9};
    const int rc = lineproto::parse_oid_numbers(kBase, r.line.c_str(), got, r.k);
    EXPECT_EQ(rc, r.want_rc) << "line '" << r.line << "' k=" << r.k;
    for (int i = 0; i < r.k; ++i)
      EXPECT_EQ(got[i], r.want[i]) << "line '" << r.line << "' number " << i;
    EXPECT_EQ(got[r.k], 9) << "line '" << r.line << "': nothing written past k";
  }
}

// Runs serve() over `input` with an answerer that answers every get/getnext
// with one line naming the request, except OIDs holding "none".
struct ServeResult {
  int status;
  std::string out;
  int before_calls;
};

ServeResult serve_text(const std::string& input) {
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  if (input.empty()) in = fopen("/dev/null", "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  lineproto::LineReader reader{in, {}};
  int before = 0;
  const int status = lineproto::serve(
      reader, out, [&] { ++before; },
      [](bool next, const char* oid, FILE* o) {
        if (strstr(oid, "none") != nullptr) return false;
        fprintf(o, "%s %s", next ? "next" : "get", oid);
        return true;
      });
  fclose(out);
  fclose(in);
  ServeResult r{status, std::string(buf, len), before};
  free(buf);
  return r;
}

TEST(Serve, AnswersEachRequestInTurn) {
  struct Row {
    const char* name;
    std::string input;
    int status;
    std::string out;
    int before_calls;
  };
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
      {"end after get", "get\n", 1, "", 1},
      {"end after getnext", "PING\ngetnext\n", 1, "PONG\n", 2},
      {"unknown request gets NONE per line", "walk\n.1.2\nx\n", 0, "NONE\nNONE\nNONE\n", 3},
      {"set is refused and its terminator swallowed", "set\n.1.2\ninteger 5\n\nPING\n", 0,
       "not-writable\nPONG\n", 2},
      {"set without terminator", "set\n.1.2\ninteger 5\nPING\n", 0, "not-writable\nPONG\n", 2},
      {"only one blank swallowed", "set\n.1\ns x\n\n\n", 0, "not-writable\nNONE\n", 2},
      {"end inside set", "set\n.1.2\n", 1, "", 1},
  };
  for (const Row& r : rows) {
    const ServeResult got = serve_text(r.input);
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.out, r.out) << r.name;
    EXPECT_EQ(got.before_calls, r.before_calls) << r.name;
  }
}

// A descriptor reader over a file holding `input`.
struct FdInput {
  FILE* file = tmpfile();
  lineproto::LineReader reader;
  explicit FdInput(const std::string& input) {
    fwrite(input.data(), 1, input.size(), file);
    fflush(file);
    rewind(file);
    reader.fd = fileno(file);
  }
  ~FdInput() { fclose(file); }
};

TEST(ReadLine, ADescriptorReaderTellsWhetherAWholeLineIsBuffered) {
  FdInput in("PING\ngetnext\n.1.2\nget");
  lineproto::LineReader& r = in.reader;
  EXPECT_FALSE(lineproto::line_ready(r)) << "nothing read yet";
  ASSERT_TRUE(lineproto::read_line(r));
  EXPECT_EQ(r.line, "PING\n");
  EXPECT_TRUE(lineproto::line_ready(r));
  ASSERT_TRUE(lineproto::read_line(r));
  EXPECT_EQ(r.line, "getnext\n");
  ASSERT_TRUE(lineproto::read_line(r));
  EXPECT_EQ(r.line, ".1.2\n");
  EXPECT_FALSE(lineproto::line_ready(r)) << "only part of a line";
  ASSERT_TRUE(lineproto::read_line(r));
  EXPECT_EQ(r.line, "get");
  EXPECT_TRUE(lineproto::line_ready(r)) << "the input has ended";
  EXPECT_FALSE(lineproto::read_line(r));
}

TEST(Serve, WaitsIdleOnlyWhenNoWholeRequestIsBuffered) {
  FdInput in("PING\nget\n.1.2\nPING\n");
  FILE* out = fopen("/dev/null", "w");
  int idle = 0;
  const int status = lineproto::serve(
      in.reader, out, [] {}, [](bool, const char*, FILE*) { return false; }, [&] { ++idle; });
  fclose(out);
  EXPECT_EQ(status, 0);
  // Before the first read and after the last line; never between the
  // buffered requests.
  EXPECT_EQ(idle, 2);
}

TEST(Serve, ALineLongerThanTheCapIsReadToItsEndAndAnsweredNone) {
  const std::string huge(3 * 1024 * 1024, '7');
  const std::string input = "PING" + huge + "\nget\n.1." + huge + "\nget\n.1.2\nPING\n" + huge;
  for (bool stream : {false, true}) {
    FdInput in(input);
    if (stream) {
      in.reader.in = in.file;
      in.reader.fd = -1;
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    int answers = 0;
    const int status = lineproto::serve(
        in.reader, out, [] {},
        [&](bool, const char* oid, FILE* o) {
          ++answers;
          fputs(oid, o);
          return true;
        });
    fclose(out);
    EXPECT_EQ(status, 0) << stream;
    EXPECT_EQ(std::string(buf, len), "NONE\nNONE\n.1.2\nPONG\nNONE\n") << stream;
    EXPECT_EQ(answers, 1) << "a cut OID line is not looked up; stream " << stream;
    EXPECT_LE(in.reader.line.capacity(), 2 * lineproto::kMaxRequestLine) << stream;
    EXPECT_LE(in.reader.buf.capacity(), 2 * lineproto::kMaxRequestLine) << stream;
    free(buf);
  }
}

int sleeps = 0;
std::string held_path;
unsigned fake_sleep(unsigned) {
  if (++sleeps == 3) {
    rmdir(held_path.c_str());
    unlink(held_path.c_str());
  }
  return 0;
}

TEST(WaitWhileHeld, WaitsWhileAnythingOfOursExistsAtThePath) {
  char dir[] = "/tmp/holdtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  held_path = std::string(dir) + "/hold";

  sleeps = 0;
  lineproto::wait_while_held(held_path.c_str(), fake_sleep);
  EXPECT_EQ(sleeps, 0) << "no file: no wait";

  FILE* f = fopen(held_path.c_str(), "w");
  fclose(f);
  lineproto::wait_while_held(held_path.c_str(), fake_sleep);
  EXPECT_EQ(sleeps, 3) << "plain file";

  sleeps = 0;
  mkdir(held_path.c_str(), 0700);
  lineproto::wait_while_held(held_path.c_str(), fake_sleep);
  EXPECT_EQ(sleeps, 3) << "directory";
  rmdir(dir);
}

TEST(HoldFileHolds, OnlyForRootOrTheAgentsOwnUser) {
  char dir[] = "/tmp/holdtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/hold";
  const std::string link = std::string(dir) + "/link";
  fclose(fopen(file.c_str(), "w"));
  ASSERT_EQ(symlink("/", link.c_str()), 0);
  // As root, hand them to "nobody", so that they belong to someone else.
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  }
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  const uid_t owner = st.st_uid;
  ASSERT_NE(owner, 0u);
  const uid_t other = owner + 1;
  struct Row {
    const char* name;
    std::string path;
    uid_t euid;
    bool want;
  };
  const Row rows[] = {
      {"our own file", file, owner, true},
      {"someone else's file", file, other, false},
      {"someone else's link to a root directory", link, other, false},
      {"a root directory", "/", other, true},
      {"nothing there", file + ".missing", owner, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(lineproto::hold_file_holds(r.path.c_str(), r.euid), r.want) << r.name;
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
