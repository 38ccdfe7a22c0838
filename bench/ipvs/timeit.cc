// ipvs-timeit RUNS PROGRAM ARGS...: runs PROGRAM RUNS times, one after the
// other, with its output thrown away, and prints the median and the fastest
// wall-clock time of one run in microseconds: "MEDIAN MIN". Exits 1 when a
// run fails, so that a broken table never yields a figure.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One run; its time in microseconds, or -1 when it did not exit with 0.
long long run_once(char** argv) {
  long long start = now_us();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  long long took = now_us() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 2 ? std::atoi(argv[1]) : 0;
  if (runs < 1) {
    std::fputs("usage: ipvs-timeit RUNS PROGRAM ARGS...\n", stderr);
    return 2;
  }
  std::vector<long long> times;
  for (int i = 0; i < runs; ++i) {
    long long t = run_once(argv + 2);
    if (t < 0) {
      std::fprintf(stderr, "ipvs-timeit: %s failed\n", argv[2]);
      return 1;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  std::printf("%lld %lld\n", times[times.size() / 2], times.front());
  return 0;
}
