#pragma once
// Answers get and getnext requests on the version list.

#include <cstdint>
#include <cstdio>

#include "version-agent/version_file.h"

namespace version_agent {

inline constexpr char kBaseOid[] = ".1.3.6.1.4.1.61492.4.2.1.1";

// Reads the one number behind `base` in an OID line into *n (0 for the base
// itself). Returns 0 when the line is the base or the base and one number,
// -1 otherwise, *n then being 0.
int parse_version_index(const char* base, const char* line, int32_t* n);

// Writes the three-line answer to get (next false) or getnext of `oid_line`
// on `out`. Returns false, having written nothing, when there is no such
// entry.
bool answer_version(const VersionValues& values, bool next, const char* oid_line, FILE* out);

}  // namespace version_agent
