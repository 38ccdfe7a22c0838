#pragma once
// Owns one file descriptor and closes it when it goes out of scope.

#include <unistd.h>

namespace common {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  // Closes the descriptor it holds, if any, and takes f.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Gives up ownership without closing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  bool valid() const { return fd >= 0; }
};

}  // namespace common
