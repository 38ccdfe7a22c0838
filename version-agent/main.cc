// version-agent: serves the factory version strings to snmpd's pass_persist.
#include <unistd.h>

#include <cstdio>

#include "lineproto/protocol.h"
#include "version-agent/version_answer.h"
#include "version-agent/version_file.h"

int main() {
  lineproto::wait_while_held(lineproto::kHoldFile, sleep);
  version_agent::VersionValues values;
  version_agent::load_version_file(version_agent::kVersionFile, values);
  lineproto::LineReader reader{stdin, {}};
  return lineproto::serve(
      reader, stdout, [] {},
      [&values](bool next, const char* oid_line, FILE* out) {
        return version_agent::answer_version(values, next, oid_line, out);
      });
}
