#pragma once
// Copies a stream to standard output and to the front-panel LCD, piece by
// piece, with one fixed buffer and plain system calls: no heap, no stream
// buffering, so each piece reaches both outputs as soon as it is read.

#include <cstddef>

namespace lcdtee {

inline constexpr char kLcdPath[] = "/dev/lcd";
// Size of the one copy buffer: the most bytes a single read asks for.
inline constexpr std::size_t kPieceSize = 1024;

// Reads `in` until it ends or a read fails. Each piece read is written with
// one write to `out`, then with one write of the same bytes to `lcd` when
// lcd > 0 and lcd != out (an LCD that took a closed stdout's descriptor is
// written once, not twice). Write results are ignored: a failed or short
// write loses those bytes for that output only. Does not close anything.
void copy_pieces(int in, int out, int lcd);

// Opens `lcd_path` write-only and non-blocking (no create or append), then
// switches the descriptor back to blocking. Returns it, or -1: a FIFO without
// a reader cannot be opened rather than waiting for one.
int open_lcd(const char* lcd_path);

// Ignores SIGPIPE, so that a reader that leaves is a write error on its output
// alone; opens the LCD with open_lcd, runs copy_pieces, and closes the LCD if
// it opened (a descriptor > 0). A missing or unopenable LCD is not an error:
// `in` is then copied to `out` alone.
void run(int in, int out, const char* lcd_path);

}  // namespace lcdtee
