#pragma once
// Fuzzer input as a FILE stream or as a descriptor, byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fuzz {

// A read-only stream over data[0..size) (size 0 included: it reads as empty
// at once). The bytes must outlive the stream; close it with fclose.
// Returns null when the C library cannot make a stream.
FILE* open_bytes(const uint8_t* data, size_t size);

// A descriptor that reads data[0..size) from its start (a memfd); -1 when
// none can be made. The caller closes it.
int bytes_fd(const uint8_t* data, size_t size);

}  // namespace fuzz
