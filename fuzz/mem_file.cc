#include "fuzz/mem_file.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace fuzz {

namespace {

struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

ssize_t read_cursor(void* cookie, char* buf, size_t len) {
  auto* c = static_cast<Cursor*>(cookie);
  const size_t n = std::min(len, c->size - c->pos);
  memcpy(buf, c->data + c->pos, n);
  c->pos += n;
  return static_cast<ssize_t>(n);
}

int close_cursor(void* cookie) {
  delete static_cast<Cursor*>(cookie);
  return 0;
}

}  // namespace

// fmemopen cannot open a zero-length buffer on every C library, so this
// uses a cookie stream, which reads any size the same way.
FILE* open_bytes(const uint8_t* data, size_t size) {
  auto* c = new (std::nothrow) Cursor{data, size, 0};
  if (c == nullptr) return nullptr;
  cookie_io_functions_t io{};
  io.read = read_cursor;
  io.close = close_cursor;
  FILE* f = fopencookie(c, "r", io);
  if (f == nullptr) delete c;
  return f;
}

int bytes_fd(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace fuzz
