/*
 * Checks read_version_values on in-memory text and load_version_file on real paths. It covers
 * separator rules, NUL bytes and carriage returns, each byte bound at exactly its limit and one
 * byte past it, and a missing file.
 */
#include "version-agent/version_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using version_agent::VersionValues;

VersionValues read_text(const std::string& text) {
  // The "stale" seed shows that reading replaces the list rather than appending to it. Empty text
  // is read from /dev/null instead of a zero-size memory stream.
  VersionValues values{"stale"};
  FILE* in = text.empty() ? fopen("/dev/null", "r")
                          : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  version_agent::read_version_values(in, values);
  fclose(in);
  return values;
}

TEST(ReadVersionValues, TakesTheTextBehindTheFirstSeparator) {
  struct Row {
    const char* name;
    std::string text;
    VersionValues want;
  };
  const Row rows[] = {
      {"empty file", "", {}},
      {"three entries", "Product: X1\nFirmware: 2.4.1\nBuild: 77\n", {"X1", "2.4.1", "77"}},
      {"lines without the separator take no number",
       "junk\nA:B\nK: v\n:\nL:  two\n",
       {"v", " two"}},
      {"separator again in the value", "K: a: b: c\n", {"a: b: c"}},
      {"empty value", "K: \nL: x\n", {"", "x"}},
      {"last line without line feed", "K: 1\nL: 2", {"1", "2"}},
      {"carriage return kept", "K: 1\r\n", {"1\r"}},
      {"separator at line start", ": lead\n", {"lead"}},
      {"value ends at a NUL byte", std::string("K: ab\0cd\nL: e\n", 14), {"ab", "e"}},
      {"separator behind a NUL byte is not seen", std::string("K\0: x\n", 6), {}},
  };
  for (const Row& r : rows) EXPECT_EQ(read_text(r.text), r.want) << r.name;
}

TEST(ReadVersionValues, ALineOrFileBeyondItsBoundEndsTheLoading) {
  using version_agent::kVersionFileMaxBytes;
  using version_agent::kVersionLineMaxBytes;
  // "K: " plus 65533 bytes makes 65536, exactly kVersionLineMaxBytes. A 65537th byte ends the
  // loading.
  const std::string longest = "K: " + std::string(kVersionLineMaxBytes - 3, 'v');
  // Lines of 1023 bytes and a line feed: the file's bound falls on a line's end.
  std::string kib_lines;
  // 1024 lines of 1024 bytes make 1048576, exactly kVersionFileMaxBytes; each value is the 1020
  // 'f' bytes.
  for (size_t i = 0; i < kVersionFileMaxBytes / 1024; ++i)
    kib_lines += "K: " + std::string(1020, 'f') + "\n";
  const std::string f1020(1020, 'f');
  struct Row {
    const char* name;
    std::string text;
    size_t want_count;
    std::string want_last;
  };
  const Row rows[] = {
      {"the longest line", "A: a\n" + longest + "\nB: b\n", 3, "b"},
      {"the longest line, last and without line feed", "A: a\n" + longest, 2, longest.substr(3)},
      {"one byte more", "A: a\n" + longest + "v\nB: b\n", 1, "a"},
      {"one byte more, last and without line feed", "A: a\n" + longest + "v", 1, "a"},
      {"a file of exactly the bound", kib_lines, kVersionFileMaxBytes / 1024, f1020},
      {"one byte more, in the last line, which is dropped",
       kib_lines.substr(0, kib_lines.size() - 1) + "x\n", 1023, f1020},
      {"one line more", kib_lines + "B: b\n", 1024, f1020},
  };
  for (const Row& r : rows) {
    const VersionValues got = read_text(r.text);
    EXPECT_EQ(got.size(), r.want_count) << r.name;
    if (!got.empty()) {
      // Inside EXPECT_TRUE a mismatch prints no 64 KiB value.
      EXPECT_TRUE(got.back() == r.want_last) << r.name;
    }
  }
}

TEST(LoadVersionFile, MissingFileEmptiesTheList) {
  VersionValues values{"stale"};
  // The list is cleared before open is tried, so the stale entry is gone even on -1.
  EXPECT_EQ(version_agent::load_version_file("/nonexistent/version", values), -1);
  EXPECT_TRUE(values.empty());
}

TEST(LoadVersionFile, ReadsAFile) {
  char path[] = "/tmp/versionXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  // The middle line has no separator and the last lacks a line feed, leaving two entries.
  fputs("Serial: 42\nnothing\nModel: LB-2", f);
  fclose(f);
  VersionValues values;
  EXPECT_EQ(version_agent::load_version_file(path, values), 0);
  EXPECT_EQ(values, (VersionValues{"42", "LB-2"}));
  unlink(path);
}

}  // namespace
