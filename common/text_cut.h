#pragma once
#include <cstddef>
#include <string_view>

namespace common {

// The most bytes a served text value holds: the MIB's DisplayString, and far
// inside the buffer snmpd reads an answer line into.
inline constexpr size_t kMaxTextBytes = 255;

// The length to which `text` is cut to hold at most kMaxTextBytes bytes: its
// own length when it fits. When the text is valid UTF-8 up to the cut, the
// character that byte 255 would split is left out whole (so up to 3 bytes
// less); otherwise the cut is plain, at 255.
size_t cut_length(std::string_view text);

}  // namespace common
