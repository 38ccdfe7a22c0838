#include "lineproto/protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "lineproto/number.h"

namespace lineproto {

bool hold_file_holds(const char* path, uid_t euid) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return st.st_uid == 0 || st.st_uid == euid;
}

void wait_while_held(const char* path, unsigned (*sleep_seconds)(unsigned)) {
  while (hold_file_holds(path, geteuid())) sleep_seconds(1);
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
  // Numbers past k are counted, not read: they decide only whether a get
  // names an object exactly and where a getnext starts.
  int count = 0;
  for (; p != nullptr; p = strchr(p + 1, '.')) {
    if (count < k) out[count] = read_i32(p + 1);
    if (count < INT_MAX) ++count;
  }
  return count;
}

void write_line(FILE* out, const char* text) {
  fputs(text, out);
  fputc('\n', out);
  fflush(out);
}

}  // namespace lineproto
