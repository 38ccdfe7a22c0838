// The pipe's own cost: speaks the line protocol as the agents do (buffered
// standard streams, a flush per answer) but answers from no table: a get or
// getnext is answered with the OID it asked for and a constant.
#include <cstdio>
#include <cstring>

int main() {
  char line[4096];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (strcmp(line, "PING\n") == 0) {
      fputs("PONG\n", stdout);
    } else if (strcmp(line, "get\n") == 0 || strcmp(line, "getnext\n") == 0) {
      if (fgets(line, sizeof line, stdin) == nullptr) return 1;
      fputs(line, stdout);
      fputs("integer\n0\n", stdout);
    } else {
      fputs("NONE\n", stdout);
    }
    fflush(stdout);
  }
  return 0;
}
