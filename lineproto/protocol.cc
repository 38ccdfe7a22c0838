#include "lineproto/protocol.h"

#include <sys/stat.h>

#include <cstring>

#include "lineproto/number.h"

namespace lineproto {

void wait_while_held(const char* path, unsigned (*sleep_seconds)(unsigned)) {
  struct stat st;
  while (stat(path, &st) == 0) sleep_seconds(1);
}

bool read_line(LineReader& r) {
  r.line.clear();
  int c;
  while ((c = getc_unlocked(r.in)) != EOF) {
    r.line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return !r.line.empty();
}

Command classify(const std::string& line) {
  if (line == "PING\n") return Command::Ping;
  if (line == "get\n") return Command::Get;
  if (line == "getnext\n") return Command::GetNext;
  if (line == "set\n") return Command::Set;
  return Command::Other;
}

int parse_oid_numbers(const char* base, const char* line, int32_t* out, int k) {
  for (int i = 0; i < k; ++i) out[i] = 0;
  const size_t base_len = strlen(base);
  if (strncmp(line, base, base_len) != 0) return -1;
  const char* p = line + base_len;
  if (*p == '\n' || *p == '\0') return 0;
  if (*p != '.') return -1;
  for (int i = 0;; ++i) {
    const char* number = p + 1;
    if (i == k) {  // more numbers than this agent serves
      for (int j = 0; j < k; ++j) out[j] = 0;
      return -1;
    }
    out[i] = read_i32(number);
    p = strchr(number, '.');
    if (p == nullptr) return 0;
  }
}

void write_line(FILE* out, const char* text) {
  fputs(text, out);
  fputc('\n', out);
  fflush(out);
}

}  // namespace lineproto
