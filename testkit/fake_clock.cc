// Preloaded into an agent to move its clocks for tests. The file named by
// FAKE_CLOCK_FILE (written whole, e.g. by rename) is read on every call and
// holds "OFFSET WALL": OFFSET milliseconds are added to what the monotonic
// clocks read (CLOCK_MONOTONIC, its raw and coarse kinds, CLOCK_BOOTTIME),
// so time passes for the agent without waiting; WALL is what the wall clock
// reads (gettimeofday, CLOCK_REALTIME and its coarse kind, time), in
// milliseconds since the epoch, or "-" for the real one. Without the file
// every clock is real.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// With a 64-bit time_t on a 32-bit target (the armel build) the headers send
// these calls to the C library's 64-bit entry points, and so name the
// definitions below; the real functions are found under the same names.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr char kRealClockGettime[] = "__clock_gettime64";
constexpr char kRealGettimeofday[] = "__gettimeofday64";
constexpr char kRealTime[] = "__time64";
#else
constexpr char kRealClockGettime[] = "clock_gettime";
constexpr char kRealGettimeofday[] = "gettimeofday";
constexpr char kRealTime[] = "time";
#endif

char clock_path[4096];

__attribute__((constructor)) void take_environment() {
  if (const char* p = getenv("FAKE_CLOCK_FILE")) strncpy(clock_path, p, sizeof clock_path - 1);
}

struct Fake {
  long long offset_ms = 0;
  long long wall_ms = -1;  // -1: the real wall clock
};

Fake read_fake() {
  Fake f;
  if (clock_path[0] == '\0') return f;
  const int fd = open(clock_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  char buf[64] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return f;
  char* end = nullptr;
  f.offset_ms = strtoll(buf, &end, 10);
  while (*end == ' ') ++end;
  if (*end >= '0' && *end <= '9') f.wall_ms = strtoll(end, nullptr, 10);
  return f;
}

int real_clock_gettime(clockid_t id, struct timespec* ts) {
  using Real = int (*)(clockid_t, struct timespec*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, kRealClockGettime));
  return real(id, ts);
}

bool is_monotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME;
}

bool is_wall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

void set_ms(struct timespec* ts, long long ms) {
  ts->tv_sec = static_cast<time_t>(ms / 1000);
  ts->tv_nsec = static_cast<long>(ms % 1000 * 1000000);
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  if (!is_monotonic(id) && !is_wall(id)) return real_clock_gettime(id, ts);
  const Fake f = read_fake();
  if (is_wall(id) && f.wall_ms >= 0) {
    set_ms(ts, f.wall_ms);
    return 0;
  }
  const int rc = real_clock_gettime(id, ts);
  if (rc == 0 && is_monotonic(id) && f.offset_ms != 0) {
    long long ns = static_cast<long long>(ts->tv_nsec) + f.offset_ms % 1000 * 1000000;
    long long sec = static_cast<long long>(ts->tv_sec) + f.offset_ms / 1000;
    if (ns >= 1000000000) {
      ns -= 1000000000;
      ++sec;
    } else if (ns < 0) {
      ns += 1000000000;
      --sec;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(ns);
  }
  return rc;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
  const Fake f = read_fake();
  if (f.wall_ms < 0) {
    using Real = int (*)(struct timeval*, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, kRealGettimeofday));
    return real(tv, tz);
  }
  tv->tv_sec = static_cast<time_t>(f.wall_ms / 1000);
  tv->tv_usec = static_cast<suseconds_t>(f.wall_ms % 1000 * 1000);
  return 0;
}

extern "C" time_t time(time_t* t) {
  const Fake f = read_fake();
  time_t now;
  if (f.wall_ms < 0) {
    using Real = time_t (*)(time_t*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, kRealTime));
    now = real(nullptr);
  } else {
    now = static_cast<time_t>(f.wall_ms / 1000);
  }
  if (t != nullptr) *t = now;
  return now;
}
