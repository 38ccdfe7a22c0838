#pragma once
// Byte-exact FILE streams over fuzzer input, for code that reads a FILE*.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fuzz {

// A read-only stream over data[0..size) (size 0 included: it reads as empty
// at once). The bytes must outlive the stream; close it with fclose.
// Returns null when the C library cannot make a stream.
FILE* open_bytes(const uint8_t* data, size_t size);

}  // namespace fuzz
