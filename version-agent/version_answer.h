#pragma once
// Answers get and getnext requests on the version list.

#include <cstdint>
#include <cstdio>

#include "lineproto/protocol.h"
#include "version-agent/version_file.h"

namespace version_agent {

inline constexpr char kBaseOid[] = ".1.3.6.1.4.1.61492.4.2.1.1";

// Reads the first number behind `base` in an OID line into *n (0 for the
// base itself). Returns how many numbers the line names (0 for the base), or
// -1 when it is not the base or below it, *n then being 0.
int parse_version_index(const char* base, const char* line, int32_t* n);

// Writes the three-line answer to get (next false) or getnext of `oid_line`
// on `out`, the value cut by common::cut_length. Returns false, having
// written nothing, when there is no such entry. get names an entry only with
// exactly one number; getnext of an OID with more numbers answers the entry
// after its first number, which is the next one in SNMP order.
bool answer_version(const VersionValues& values, bool next, const char* oid_line, FILE* out);

// Answers requests from `in` on `out` until the input ends; the exit status:
// 0 at the end of input, 1 when it ends inside a request.
int serve_versions(const VersionValues& values, lineproto::LineReader& in, FILE* out);

}  // namespace version_agent
