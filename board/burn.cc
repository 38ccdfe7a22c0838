// board-burn SECONDS [THREADS]: each of THREADS threads (default 1) burns
// SECONDS of its own CPU time, then the program exits 0. The board's status
// scripts call it for probes that compute, counted in CPU time so that a
// probe's work is the same however slowly the emulated CPU runs.
#include <pthread.h>

#include <cstdlib>
#include <ctime>

namespace {

long long thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void* burn(void* arg) {
  const long long budget = *static_cast<const long long*>(arg);
  const long long start = thread_cpu_ns();
  if (start < 0) return nullptr;
  volatile unsigned spin = 0;
  for (;;) {
    for (int i = 0; i < 10000; ++i) spin = spin + 1;
    const long long now = thread_cpu_ns();
    if (now < 0 || now - start >= budget) return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long long budget = static_cast<long long>(strtod(argv[1], nullptr) * 1e9);
  const long threads = argc > 2 ? strtol(argv[2], nullptr, 10) : 1;
  if (budget < 0 || threads < 1 || threads > 64) return 2;
  pthread_t ids[64];
  long started = 0;
  // The main thread is one of the burners.
  for (; started < threads - 1; ++started) {
    if (pthread_create(&ids[started], nullptr, burn, &budget) != 0) break;
  }
  burn(&budget);
  for (long i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
  return started == threads - 1 ? 0 : 1;
}
