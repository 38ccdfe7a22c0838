/*
 * Decides whether the start-up hold is on, and waits one injected sleep at a time until it is off.
 */
#include "common/hold_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace common {

bool hold_file_holds(const char* path, uid_t euid) {
  struct stat st;
  // A failed lstat, such as nothing at the path, means no hold.
  if (lstat(path, &st) != 0) return false;
  return st.st_uid == 0 || st.st_uid == euid;
}

void wait_while_held(const char* path, unsigned (*sleep_seconds)(unsigned)) {
  while (hold_file_holds(path, geteuid())) sleep_seconds(1);
}

}  // namespace common
