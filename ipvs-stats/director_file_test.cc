/*
 * Table-driven tests of the director-file reader. Each case runs a raw or split line through
 * line_content, split_line, line_kind or server_flags and compares the result with the expected
 * value, naming the case on failure. The helpers turn Tokens into strings and build numbered lines
 * long enough to reach the 31-token limit.
 */
#include "ipvs-stats/director_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipvs_stats {
namespace {

// Copies tokens 1 through count through at(), so a whole split compares with one EXPECT_EQ and an
// unexpected extra or missing token shows up in the diff.
std::vector<std::string> words(const Tokens& t) {
  std::vector<std::string> v;
  for (size_t i = 1; i <= t.count; ++i) v.emplace_back(t.at(i));
  return v;
}

// "t1 t2 ... tN" joined by `sep`.
std::string numbered(int n, const std::string& sep = " ") {
  std::string s;
  // The separator goes only between tokens: numbered(3, "\t") gives "t1\tt2\tt3", with no blank at
  // either end.
  for (int i = 1; i <= n; ++i) s += (i > 1 ? sep : "") + "t" + std::to_string(i);
  return s;
}

// What split_line should return for numbered(n), whatever the separator, as long as n is at most
// 31.
std::vector<std::string> numbered_words(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("t" + std::to_string(i));
  return v;
}

// The NUL case is built with an explicit length of 4, so the NUL byte and the "b\n" after it reach
// line_content instead of ending the literal.
TEST(LineContent, RemovesOneLineFeedKeepsCarriageReturnStopsAtNul) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},         {"a b", "a b"},
      {"a b\n", "a b"}, {"a b\r\n", "a b\r"},
      {"\n", ""},       {std::string("a\0b\n", 4), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_content(c.raw), c.want) << "raw: " << c.raw;
}

TEST(SplitLine, TabsAndSpacesSeparateAtMost31Tokens) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"blanks only", " \t \t", {}},
      {"plain", "server s1 10.0.0.1:80", {"server", "s1", "10.0.0.1:80"}},
      {"leading, trailing, repeated",
       "\t  director  d\t\t1.2.3.4 \t",
       {"director", "d", "1.2.3.4"}},
      {"carriage return stays in the last token", "server s check\r", {"server", "s", "check\r"}},
      {"lone carriage return is a token", "a \r", {"a", "\r"}},
      {"other control bytes are not separators", "a\vb\fc", {"a\vb\fc"}},
      {"31 tokens", numbered(31), numbered_words(31)},
      {"31 tokens and trailing blank", numbered(31) + " ", numbered_words(31)},
      {"rest after the 31st is ignored", numbered(40, "\t"), numbered_words(31)},
      {"31st token runs to its end", numbered(30) + " t31x,y",
       [] {
         // Thirty numbered tokens, then "t31x,y" as the 31st, which comes back whole because
         // splitting stops only after it.
         auto w = numbered_words(30);
         w.push_back("t31x,y");
         return w;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(words(split_line(c.line)), c.want) << c.name;
}

// "server\r" is kOther because the carriage return stays in the token, and "#server" is one token
// that differs from both keywords.
TEST(LineKind, KeywordsAreWholeAndCaseSensitive) {
  struct Case {
    const char* line;
    LineKind want;
  } cases[] = {
      {"director d 1.2.3.4", LineKind::kDirector},
      {"  server s", LineKind::kServer},
      {"director", LineKind::kDirector},
      {"Director d", LineKind::kOther},
      {"directors d", LineKind::kOther},
      {"server\r", LineKind::kOther},
      {"#server s", LineKind::kOther},
      {"", LineKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(line_kind(split_line(c.line)), c.want) << c.line;
}

// "check# sorry" sets nothing, because the token holding "#" ends the search. "check\r" is six
// bytes, so it never matches. With numbered(31), " check" would be the 32nd token, which
// split_line never reads, while numbered(30) makes it the 31st, which counts.
TEST(ServerFlags, FlagWordsUpToTheFirstTokenHoldingHash) {
  struct Case {
    std::string line;
    bool sorry, check;
  } cases[] = {
      {"server s 1.2.3.4:80", false, false},
      {"server s 1.2.3.4:80 check sorry", true, true},
      {"server s 1.2.3.4:80 sorry other check", true, true},
      {"server check 1.2.3.4:80", false, true},
      {"server sorry", true, false},
      {"server s 1.2.3.4:80 # check", false, false},
      {"server s 1.2.3.4:80 #check", false, false},
      {"server s 1.2.3.4:80 check# sorry", false, false},
      {"server s 1.2.3.4:80 sorry #x check", true, false},
      {"server s 1.2.3.4:80 CHECK Sorry", false, false},
      {"server s 1.2.3.4:80 check\r", false, false},
      {"server s 1.2.3.4:80 sorry check\r", true, false},
      {numbered(30) + " check", false, true},
      {numbered(31) + " check", false, false},
  };
  for (const auto& c : cases) {
    ServerFlags f = server_flags(split_line(c.line));
    EXPECT_EQ(f.sorry, c.sorry) << c.line;
    EXPECT_EQ(f.check, c.check) << c.line;
  }
}

}  // namespace
}  // namespace ipvs_stats
