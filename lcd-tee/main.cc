// lcd-tee: passes standard input on to standard output and to the LCD.
#include <unistd.h>

#include "lcd-tee/lcd_tee.h"

int main() {
  lcdtee::run(STDIN_FILENO, STDOUT_FILENO, lcdtee::kLcdPath);
  return 0;
}
