#pragma once
// The factory version file: every line holding ": " gives one value, the text
// behind its first ": ", numbered from 1 in file order.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace version_agent {

inline constexpr char kVersionFile[] = "/usr/share/factory/version";
// Bounds on what loading may hold, so that no file can exhaust the agent's
// memory: a line longer than kVersionLineMaxBytes (line feed not counted), or
// a file longer than kVersionFileMaxBytes, ends the loading where it is
// found, as a read error does; the entries of the whole lines before it stay.
inline constexpr size_t kVersionLineMaxBytes = 64 * 1024;
inline constexpr size_t kVersionFileMaxBytes = 1024 * 1024;

// Entry k (1-based) is element k - 1.
using VersionValues = std::vector<std::string>;

// Replaces `values` with the entries read from `in` until end of file, a read
// error or a line or file beyond the bounds above (entries read before stay).
// A line ends at its first line feed; a carriage return before it stays in
// the value. The line is taken as text, so it ends at its first NUL byte.
void read_version_values(FILE* in, VersionValues& values);

// Replaces `values` with the entries of the file at `path`. Returns 0 when
// the file was opened and read (whether or not it held entries; anything
// but a regular file, a FIFO say, reads as none, at once), -1 when it cannot
// be opened; the list is then empty.
int load_version_file(const char* path, VersionValues& values);

}  // namespace version_agent
