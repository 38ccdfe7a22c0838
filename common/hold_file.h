#pragma once
// The start-up hold that both agents honour: while the hold file exists, an
// agent waits before it reads or loads anything.

#include <sys/types.h>

namespace common {

inline constexpr char kHoldFile[] = "/tmp/snmpstat.dbg";

// True when something exists at `path` (lstat: a link is not followed) and
// is owned by root or by `euid`. /tmp is world-writable, so a file that
// another user left there must not freeze the agents.
bool hold_file_holds(const char* path, uid_t euid);

// Sleeps one second at a time, through `sleep_seconds`, for as long as
// hold_file_holds(path, geteuid()) (a file of any type, a directory included).
void wait_while_held(const char* path, unsigned (*sleep_seconds)(unsigned));

}  // namespace common
