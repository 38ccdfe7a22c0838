#include "version-agent/version_answer.h"

#include <string>

#include "common/text_cut.h"
#include "lineproto/protocol.h"

namespace version_agent {

int parse_version_index(const char* base, const char* line, int32_t* n) {
  return lineproto::parse_oid_numbers(base, line, n, 1);
}

bool answer_version(const VersionValues& values, bool next, const char* oid_line, FILE* out) {
  int32_t n = 0;
  const int length = parse_version_index(kBaseOid, oid_line, &n);
  if (length < 0 || (!next && length != 1)) return false;
  // 64 bits, so that getnext of the largest number cannot wrap round.
  const int64_t entry = static_cast<int64_t>(n) + (next ? 1 : 0);
  if (entry < 1 || entry > static_cast<int64_t>(values.size())) return false;
  // Cut, so that no answer line outgrows snmpd's buffer: a longer one comes
  // back cut short and leaves the rest of it to answer the next request.
  const std::string& value = values[static_cast<size_t>(entry - 1)];
  fprintf(out, "%s.%lld\nstring\n%.*s\n", kBaseOid, static_cast<long long>(entry),
          static_cast<int>(common::cut_length(value)), value.c_str());
  return true;
}

int serve_versions(const VersionValues& values, lineproto::LineReader& in, FILE* out) {
  lineproto::Request req;
  int rc;
  while ((rc = lineproto::next_request(in, req)) == 1) {
    if (lineproto::answer_by_protocol(req, out)) continue;
    if (!answer_version(values, req.command == lineproto::Command::GetNext, req.oid.c_str(), out)) {
      fputs("NONE\n", out);
    }
    fflush(out);
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace version_agent
