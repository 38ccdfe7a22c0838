// version-agent: serves the factory version strings to snmpd's pass_persist.
#include <unistd.h>

#include <cstdio>

#include "common/hold_file.h"
#include "lineproto/protocol.h"
#include "version-agent/version_answer.h"
#include "version-agent/version_file.h"

// Calls common::wait_while_held first, then loads the version file once, its return ignored
// because a failed load leaves the list empty, and answers requests from standard input on
// standard output until input ends.
int main() {
  common::wait_while_held(common::kHoldFile, sleep);
  version_agent::VersionValues values;
  version_agent::load_version_file(version_agent::kVersionFile, values);
  lineproto::LineReader in;
  in.fd = STDIN_FILENO;
  return version_agent::serve_versions(values, in, stdout);
}
