#include "lcd-tee/lcd_tee.h"

#include <fcntl.h>
#include <signal.h>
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

int open_lcd(const char* lcd_path) {
  // Non-blocking, so that a FIFO nobody reads fails at once (ENXIO) instead
  // of holding up the whole pipeline; the copy itself blocks as usual.
  const int lcd = ::open(lcd_path, O_WRONLY | O_NONBLOCK);
  if (lcd < 0) return lcd;
  const int flags = ::fcntl(lcd, F_GETFL);
  if (flags < 0 || ::fcntl(lcd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(lcd);
    return -1;
  }
  return lcd;
}

void run(int in, int out, const char* lcd_path) {
  // A reader that leaves must cost only its own output: without this the
  // first write to it would end the program.
  ::signal(SIGPIPE, SIG_IGN);
  const int lcd = open_lcd(lcd_path);
  copy_pieces(in, out, lcd);
  if (lcd > 0) ::close(lcd);
}

}  // namespace lcdtee
