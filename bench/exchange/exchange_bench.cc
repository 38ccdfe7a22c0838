// Times pass_persist exchanges as snmpd makes them, one at a time: "PING",
// then getnext of the OID that the previous answer carried.
//
//   exchange_bench walk ROUNDS EXCHANGES NAME OID COMMAND [NAME OID COMMAND]...
//       per peer (COMMAND runs under /bin/sh -c), the median time of one
//       exchange over ROUNDS rounds of EXCHANGES, each round after a full
//       untimed walk that warms the table: the wall time the caller waits,
//       and the CPU time the peer itself spends (from /proc, unaffected by
//       how the scheduler wakes the two ends); ratios against the first peer.
//   exchange_bench dump OID COMMAND
//       prints the objects under OID as the peer answers them, as
//       "OID\ntype\nvalue" lines.
//   exchange_bench first-answer ROUNDS OID COMMAND LIMIT [LIMIT]...
//       the median time from starting a fresh COMMAND to its answer to
//       "get OID", at each soft descriptor limit; ratios against the first.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Peer {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

// `sh -c command` with its standard input and output on pipes to us.
Peer start(const std::string& command) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    perror("pipe");
    exit(1);
  }
  common::UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
  Peer p;
  p.pid = fork();
  if (p.pid < 0) {
    fprintf(stderr, "cannot start %s\n", command.c_str());
    exit(1);
  }
  if (p.pid == 0) {
    dup2(in_r.fd, 0);
    dup2(out_w.fd, 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  p.to = fdopen(in_w.release(), "w");
  p.from = fdopen(out_r.release(), "r");
  return p;
}

void stop(Peer& p) {
  fclose(p.to);
  fclose(p.from);
  int status = 0;
  waitpid(p.pid, &status, 0);
}

std::string read_line(Peer& p) {
  char buf[4096];
  if (fgets(buf, sizeof buf, p.from) == nullptr) {
    fprintf(stderr, "peer %d ended\n", static_cast<int>(p.pid));
    exit(1);
  }
  return buf;
}

// One get or getnext; the answer's lines (one for "NONE", three otherwise).
std::vector<std::string> ask(Peer& p, const char* command, const std::string& oid) {
  fprintf(p.to, "%s\n%s\n", command, oid.c_str());
  fflush(p.to);
  std::vector<std::string> answer{read_line(p)};
  if (answer[0] != "NONE\n") {
    answer.push_back(read_line(p));
    answer.push_back(read_line(p));
  }
  return answer;
}

bool under(const std::string& oid_line, const std::string& base) {
  return oid_line.compare(0, base.size(), base) == 0 &&
         (oid_line[base.size()] == '.' || oid_line[base.size()] == '\n');
}

// The objects under `base`, in walk order.
std::vector<std::vector<std::string>> walk(Peer& p, const std::string& base) {
  std::vector<std::vector<std::string>> objects;
  std::string oid = base;
  for (;;) {
    auto a = ask(p, "getnext", oid);
    // Some peers wrap around to the first object instead of answering NONE.
    if (a.size() == 1 || !under(a[0], base) || (!objects.empty() && a[0] == objects[0][0])) break;
    oid = a[0].substr(0, a[0].size() - 1);
    objects.push_back(std::move(a));
  }
  return objects;
}

// The CPU time that process `pid` has used so far, in nanoseconds.
double own_cpu_ns(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  unsigned long long ns = 0;
  if (f != nullptr) {
    if (fscanf(f, "%llu", &ns) != 1) ns = 0;
    fclose(f);
  }
  return static_cast<double>(ns);
}

// The same, with its children's: the status agent serves from a child of
// the process its peer started.
double cpu_ns(pid_t pid) {
  double ns = own_cpu_ns(pid);
  const std::string p = std::to_string(pid);
  FILE* f = fopen(("/proc/" + p + "/task/" + p + "/children").c_str(), "r");
  if (f != nullptr) {
    for (int child; fscanf(f, "%d", &child) == 1;) ns += own_cpu_ns(child);
    fclose(f);
  }
  return ns;
}

struct Timing {
  double wall_ns;  // per exchange, as the caller waits for it
  double cpu_ns;   // per exchange, used by the peer itself
};

// PING, then getnext of the last answer's OID, `n` times.
Timing time_exchanges(Peer& p, const std::string& base, int n) {
  std::string oid = base;
  const double cpu0 = cpu_ns(p.pid);
  const int64_t start = now_ns();
  for (int i = 0; i < n; ++i) {
    fputs("PING\n", p.to);
    fflush(p.to);
    read_line(p);
    auto a = ask(p, "getnext", oid);
    oid = a.size() == 1 || !under(a[0], base) ? base : a[0].substr(0, a[0].size() - 1);
  }
  const double wall = static_cast<double>(now_ns() - start);
  return {wall / n, (cpu_ns(p.pid) - cpu0) / n};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_walk(int rounds, int exchanges, char** peers, int count) {
  struct Entry {
    std::string name, oid;
    Peer peer;
    std::vector<double> wall, cpu;
  };
  std::vector<Entry> entries;
  for (int i = 0; i + 2 < count; i += 3) {
    entries.push_back({peers[i], peers[i + 1], start(peers[i + 2]), {}, {}});
  }
  for (int r = 0; r < rounds; ++r) {
    for (Entry& e : entries) {
      walk(e.peer, e.oid);  // warm: every status fresh for the next 30 s
      const Timing t = time_exchanges(e.peer, e.oid, exchanges);
      e.wall.push_back(t.wall_ns);
      e.cpu.push_back(t.cpu_ns);
    }
  }
  printf("one exchange (PING + getnext, one at a time), median of %d rounds of %d:\n", rounds,
         exchanges);
  printf("  %-24s %12s %9s %16s %9s\n", "", "wall time", "ratio", "peer's CPU time", "ratio");
  const double first_wall = median(entries[0].wall);
  const double first_cpu = median(entries[0].cpu);
  for (Entry& e : entries) {
    const double wall = median(e.wall);
    const double cpu = median(e.cpu);
    printf("  %-24s %9.2f us %8.2fx %13.2f us %8.2fx\n", e.name.c_str(), wall / 1000,
           wall / first_wall, cpu / 1000, cpu / first_cpu);
    stop(e.peer);
  }
  return 0;
}

int run_dump(const std::string& base, const std::string& command) {
  Peer p = start(command);
  for (const auto& object : walk(p, base)) {
    for (const auto& line : object) fputs(line.c_str(), stdout);
  }
  stop(p);
  return 0;
}

int run_first_answer(int rounds, const std::string& oid, const std::string& command, char** limits,
                     int count) {
  std::vector<std::vector<double>> ms(static_cast<size_t>(count));
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < count; ++k) {
      const int i = r % 2 == 0 ? k : count - 1 - k;  // alternate the order against drift
      rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = strtoul(limits[i], nullptr, 10);
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        fprintf(stderr, "cannot set the soft descriptor limit to %s\n", limits[i]);
        return 1;
      }
      const int64_t t0 = now_ns();
      Peer p = start(command);
      ask(p, "get", oid);
      ms[static_cast<size_t>(i)].push_back(static_cast<double>(now_ns() - t0) / 1e6);
      stop(p);
    }
  }
  printf("first status answer of a fresh agent, median of %d:\n", rounds);
  const double first = median(ms[0]);
  for (int i = 0; i < count; ++i) {
    const double m = median(ms[static_cast<size_t>(i)]);
    printf("  soft descriptor limit %-7s %8.2f ms   %5.2fx limit %s\n", limits[i], m, m / first,
           limits[0]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "walk" && argc >= 7)
    return run_walk(atoi(argv[2]), atoi(argv[3]), argv + 4, argc - 4);
  if (mode == "dump" && argc == 4) return run_dump(argv[2], argv[3]);
  if (mode == "first-answer" && argc >= 6) {
    return run_first_answer(atoi(argv[2]), argv[3], argv[4], argv + 5, argc - 5);
  }
  fprintf(stderr, "usage: see the top of exchange_bench.cc\n");
  return 2;
}
