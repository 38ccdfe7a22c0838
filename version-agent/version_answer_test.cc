/*
 * Checks answer_version by capturing what it writes in a memory stream. It covers get and getnext
 * over a three-entry list that holds an empty value and one ending in a carriage return, malformed
 * and out-of-range OIDs, the 255-byte cut, and an empty list.
 */
#include "version-agent/version_answer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const std::string B = version_agent::kBaseOid;

// open_memstream sets buf and len only when the stream is flushed or closed, so fclose comes
// before the text is built. A refusal that still wrote something comes back as "NONE but wrote …",
// so it cannot pass for "NONE".
std::string answer(const version_agent::VersionValues& values, bool next, const std::string& oid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  const bool ok = version_agent::answer_version(values, next, oid.c_str(), out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  if (!ok) return text.empty() ? "NONE" : "NONE but wrote " + text;
  return text;
}

TEST(AnswerVersion, GetAndGetnextOnThreeEntries) {
  const version_agent::VersionValues values{"X1", "", "2.4\r"};
  struct Row {
    bool next;
    std::string oid;
    std::string want;
  };
  // Traced examples: getnext of .2 gives entry 3, and getnext of .1.0 takes the first number, 1,
  // and answers .2. Getnext of .2147483647 makes entry 2147483648 in 64 bits, which is above 3, so
  // the answer is NONE.
  const Row rows[] = {
      {false, B + ".1\n", B + ".1\nstring\nX1\n"},
      {false, B + ".2\n", B + ".2\nstring\n\n"},
      {false, B + ".3\n", B + ".3\nstring\n2.4\r\n"},
      {false, B + ".0\n", "NONE"},
      {false, B + ".4\n", "NONE"},
      {false, B + "\n", "NONE"},
      {false, B + ".-1\n", "NONE"},
      {false, B + ".+01\n", B + ".1\nstring\nX1\n"},
      {false, B + "0\n", "NONE"},
      {false, B + ".1.1\n", "NONE"},
      {false, B + ".1.0\n", "NONE"},
      {false, B + ".\n", "NONE"},
      {false, ".1.3.6.1.4.1.61492.4.2.1.2.1\n", "NONE"},
      {true, B + "\n", B + ".1\nstring\nX1\n"},
      {true, B + ".\n", B + ".1\nstring\nX1\n"},
      {true, B + ".2\n", B + ".3\nstring\n2.4\r\n"},
      {true, B + ".3\n", "NONE"},
      {true, B + ".-1\n", "NONE"},
      {true, B + ".-2147483649\n", "NONE"},
      {true, B + ".2147483647\n", "NONE"},
      {true, B + ".99999999999999999999\n", "NONE"},
      {true, B + ".1.0\n", B + ".2\nstring\n\n"},
      {true, B + ".0.5.5\n", B + ".1\nstring\nX1\n"},
      {true, B + ".2.9\n", B + ".3\nstring\n2.4\r\n"},
      {true, B + ".3.1\n", "NONE"},
      {true, B + "0\n", "NONE"},
      {true, ".1.3.6.1.4.1.61492.4.2.1\n", "NONE"},
  };
  // Each failure names the command and the OID that produced it.
  for (const Row& r : rows)
    EXPECT_EQ(answer(values, r.next, r.oid), r.want) << (r.next ? "getnext " : "get ") << r.oid;
}

TEST(AnswerVersion, ValuesAreServedCutTo255Bytes) {
  const std::string a254(254, 'a');
  // The 5000-byte value is cut to 255 bytes. The second value has a two-byte character starting at
  // byte 255. The third is exactly 255 bytes and stays whole.
  const version_agent::VersionValues values{std::string(5000, 'v'), a254 + "\xC3\xA9", a254 + "b"};
  EXPECT_EQ(answer(values, false, B + ".1\n"), B + ".1\nstring\n" + std::string(255, 'v') + "\n");
  EXPECT_EQ(answer(values, true, B + ".1\n"), B + ".2\nstring\n" + a254 + "\n")
      << "a character across byte 255 is left out whole";
  EXPECT_EQ(answer(values, false, B + ".3\n"), B + ".3\nstring\n" + a254 + "b\n");
}

// With no entries every index is above size 0, so get and getnext both give NONE.
TEST(AnswerVersion, EmptyListAnswersNothing) {
  const version_agent::VersionValues none;
  EXPECT_EQ(answer(none, false, B + ".1\n"), "NONE");
  EXPECT_EQ(answer(none, true, B + "\n"), "NONE");
}

}  // namespace
