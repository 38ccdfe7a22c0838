// Preloaded into an agent to give tests the wall clock: gettimeofday,
// clock_gettime(CLOCK_REALTIME) and time read a count of milliseconds from
// the file named by FAKE_CLOCK_FILE (written whole, e.g. by rename) on every
// call. Monotonic clocks stay real, so time limits on children still work.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char clock_path[4096];

__attribute__((constructor)) void take_environment() {
  if (const char* p = getenv("FAKE_CLOCK_FILE")) strncpy(clock_path, p, sizeof clock_path - 1);
}

// Milliseconds from the file, or -1 when there is none to read.
long long fake_ms() {
  if (clock_path[0] == '\0') return -1;
  const int fd = open(clock_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  return strtoll(buf, nullptr, 10);
}

}  // namespace

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
  const long long ms = fake_ms();
  if (ms < 0) {
    using Real = int (*)(struct timeval*, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    return real(tv, tz);
  }
  tv->tv_sec = static_cast<time_t>(ms / 1000);
  tv->tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  return 0;
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const long long ms = id == CLOCK_REALTIME ? fake_ms() : -1;
  if (ms < 0) {
    using Real = int (*)(clockid_t, struct timespec*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real(id, ts);
  }
  ts->tv_sec = static_cast<time_t>(ms / 1000);
  ts->tv_nsec = static_cast<long>(ms % 1000 * 1000000);
  return 0;
}

extern "C" time_t time(time_t* t) {
  const long long ms = fake_ms();
  time_t now;
  if (ms < 0) {
    using Real = time_t (*)(time_t*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "time"));
    now = real(nullptr);
  } else {
    now = static_cast<time_t>(ms / 1000);
  }
  if (t != nullptr) *t = now;
  return now;
}
