/*
 * Checks the exit status that finish_output gives after a run, for output that is written whole,
 * lost at the flush (/dev/full with little buffered), lost while written (/dev/full with more than
 * a buffer), or sent to a stream whose descriptor is already closed.
 */
#include "ipvs-stats/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(FinishOutput, TwoWhenTheReportCouldNotBeWrittenInFull) {
  char tmp[] = "/tmp/ipvs-stats-outXXXXXX";
  // mkstemp gives a writable file for the rows that must succeed; it is removed after the loop.
  const int fd = mkstemp(tmp);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string small(100, 'x');      // stays in the buffer until the flush
  const std::string large(1 << 20, 'x');  // fails while it is written
  struct Row {
    const char* name;
    const char* path;
    const std::string* written;
    int status;
    int want;
  };
  const Row rows[] = {
      {"report written", tmp, &small, 0, 0},
      {"large report written", tmp, &large, 0, 0},
      {"report lost at the flush", "/dev/full", &small, 0, 2},
      {"report lost while written", "/dev/full", &large, 0, 2},
      {"nothing to write (no argument)", "/dev/full", nullptr, 0, 0},
      {"file not opened: nothing written", "/dev/full", nullptr, 1, 1},
      // nullptr path: standard output closed (ipvs-stats FILE >&-).
      {"file not opened, output closed: the file's status", nullptr, nullptr, 1, 1},
      {"report, output closed", nullptr, &small, 0, 2},
  };
  for (const Row& r : rows) {
    FILE* out = nullptr;
    if (r.path != nullptr) {
      out = fopen(r.path, "w");
    } else {
      // Closing the descriptor under the stream stands in for a closed standard output.
      const int null_fd = open("/dev/null", O_WRONLY);
      out = fdopen(null_fd, "w");
      close(null_fd);
    }
    ASSERT_NE(out, nullptr) << r.name;
    if (r.written != nullptr) fwrite(r.written->data(), 1, r.written->size(), out);
    // finish_output closes the stream, so each row opens its own.
    EXPECT_EQ(ipvs_stats::finish_output(out, r.status), r.want) << r.name;
  }
  unlink(tmp);
}

}  // namespace
