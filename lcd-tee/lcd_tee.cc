#include "lcd-tee/lcd_tee.h"

#include <fcntl.h>
#include <unistd.h>

namespace lcdtee {

void copy_pieces(int in, int out, int lcd) {
  char buf[kPieceSize];
  const bool to_lcd = lcd > 0 && lcd != out;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) return;  // end of input, or any read error
    const auto len = static_cast<std::size_t>(n);
    // Results ignored on purpose: bytes one output fails to take are lost for
    // that output only, and the copy goes on.
    (void)!::write(out, buf, len);
    if (to_lcd) (void)!::write(lcd, buf, len);
  }
}

void run(int in, int out, const char* lcd_path) {
  const int lcd = ::open(lcd_path, O_WRONLY);
  copy_pieces(in, out, lcd);
  if (lcd > 0) ::close(lcd);
}

}  // namespace lcdtee
