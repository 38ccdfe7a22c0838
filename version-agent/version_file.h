#pragma once
// The factory version file: every line holding ": " gives one value, the text
// behind its first ": ", numbered from 1 in file order.

#include <cstdio>
#include <string>
#include <vector>

namespace version_agent {

inline constexpr char kVersionFile[] = "/usr/share/factory/version";

// Entry k (1-based) is element k - 1.
using VersionValues = std::vector<std::string>;

// Replaces `values` with the entries read from `in` until end of file or a
// read error (entries read before an error stay). A line ends at its first
// line feed; a carriage return before it stays in the value. The line is
// taken as text, so it ends at its first NUL byte.
void read_version_values(FILE* in, VersionValues& values);

// Replaces `values` with the entries of the file at `path`. Returns 0 when
// the file was opened and read (whether or not it held entries), -1 when it
// cannot be opened; the list is then empty.
int load_version_file(const char* path, VersionValues& values);

}  // namespace version_agent
