// Stand-in for the appliance's section lister ("/etc/init.d/functions
// --list_sections") and its `service` command, chosen by the name it is run
// under; run as anything else, "standin now" prints the monotonic clock in
// ms (the clock of the run log, read past any preloaded fake clock) and
// "standin clocks" what the C library's monotonic, boot and wall clocks read
// ("MONO BOOT WALL", ms), fake or not. What it does is read from files under
// /tmp/standin, which tests write inside their private mount namespace:
//   listing   the bytes the lister prints
//   lister    the lister's action (one line, below; default "exit 0")
//   service   lines "ACTION<TAB>KEY": `service SECTION status [SERVICE]`
//             takes the last line whose KEY is SECTION or SECTION/SERVICE,
//             else the last with KEY "*", else "hash"
//   log       when present, every run writes argv.<pid> (each argument
//             followed by a NUL), fds.<pid> ("N TARGET" per open descriptor)
//             and run.<pid> (role, start, SigIgn, SigBlk and, when it ends
//             by itself, end; times in monotonic ms)
// Actions:  exit N | signal [N] (default 9) | hang | sleep S [N] |
//           burn S [N] (S seconds of CPU time) | hash (sum of the argument
//           bytes modulo 4, so each name has a fixed status) |
//           lock ACTION (takes an exclusive flock of /tmp/standin/lock,
//           waiting for it, then does ACTION holding it) |
//           spawn ACTION (starts two grandchildren in its process group, one
//           asleep and one burning CPU for 60 s, each logged as a run of
//           role "grandchild", then does ACTION) |
//           sleepburn S C [N] (sleeps S seconds, then burns C of CPU) |
//           tree N ACTION (starts N children that sleep, then one more that
//           does ACTION, and exits with its status: the work deep in a tree) |
//           threads N C [X] (N more threads each burn C seconds of CPU while
//           the main thread waits for them);
//           lister only: flood (50 MiB of 64-byte lines) | close-run (closes
//           its output, runs on 2 s, exits 0) | daemon (a grandchild holds
//           the output 30 s; its pid goes to daemon.pids).
// The lister prints the listing before it acts, except for sleep and burn.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kDir[] = "/tmp/standin/";

std::string read_file(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

long long ms_of(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The real monotonic clock: a system call, which a preloaded fake clock
// that the stand-in inherits from an agent does not see.
long long now_ms() {
  timespec t{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  return ms_of(t);
}

// What the C library's clocks read, for the kit's own test of its fake clock.
int print_clocks() {
  timespec mono{}, boot{}, wall{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  printf("%lld %lld %lld\n", ms_of(mono), ms_of(boot), ms_of(wall));
  return 0;
}

// Written whole to a temporary name first, so a reader never sees half.
void put_file(const std::string& path, const std::string& text) {
  const int fd = open((path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  close(fd);
  rename((path + ".part").c_str(), path.c_str());
}

struct Log {
  bool on = false;
  std::string path;  // run.<pid>
  std::string text;  // what it holds so far
};
Log g_log;

// The signal lines of /proc/self/status, read before anything else changes them.
std::string signal_lines() {
  std::string out;
  const std::string status = read_file("/proc/self/status");
  for (const char* key : {"SigIgn:", "SigBlk:"}) {
    const size_t at = status.find(key);
    if (at == std::string::npos) continue;
    size_t v = at + strlen(key);
    while (v < status.size() && (status[v] == ' ' || status[v] == '\t')) ++v;
    const size_t end = status.find('\n', v);
    std::string name(key, strlen(key) - 1);
    for (char& c : name) c = static_cast<char>(tolower(c));
    out += name + " " + status.substr(v, end - v) + "\n";
  }
  return out;
}

void record_start(int argc, char** argv, const std::string& role) {
  const long long start = now_ms();
  const std::string signals = signal_lines();
  struct stat st;
  if (stat((std::string(kDir) + "log").c_str(), &st) != 0) return;
  const std::string pid = std::to_string(getpid());
  std::string args;
  for (int i = 0; i < argc; ++i) args.append(argv[i], strlen(argv[i]) + 1);
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) strcpy(target, "?");
      fds += std::string(e->d_name) + " " + target + "\n";
    }
    closedir(d);
  }
  put_file(kDir + ("argv." + pid), args);
  put_file(kDir + ("fds." + pid), fds);
  g_log = {true, kDir + ("run." + pid),
           "role " + role + "\nstart " + std::to_string(start) + "\n" + signals};
  put_file(g_log.path, g_log.text);
}

int finish(int status) {
  if (g_log.on) put_file(g_log.path, g_log.text + "end " + std::to_string(now_ms()) + "\n");
  return status;
}

[[noreturn]] void hang() {
  for (;;) pause();
}

[[noreturn]] void die_by(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  kill(getpid(), sig);
  _exit(128 + sig);  // a signal that cannot end us
}

void sleep_for(double seconds) {
  const long long until = now_ms() + static_cast<long long>(seconds * 1000);
  for (long long left; (left = until - now_ms()) > 0;) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(left / 1000);
    t.tv_nsec = static_cast<long>(left % 1000 * 1000000);
    nanosleep(&t, nullptr);
  }
}

double cpu_seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spends `seconds` of the CPU time that `clock` counts.
void burn_on(clockid_t clock, double seconds) {
  volatile unsigned long spin = 0;
  while (cpu_seconds_of(clock) < seconds) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
}

void burn(double seconds) { burn_on(CLOCK_PROCESS_CPUTIME_ID, seconds); }

void* burn_thread(void* seconds) {
  burn_on(CLOCK_THREAD_CPUTIME_ID, *static_cast<double*>(seconds));
  return nullptr;
}

// `threads N C`: the CPU time is spent in N more threads; the main thread
// only sleeps in the join, as a daemon's would.
void burn_in_threads(int n, double seconds) {
  std::vector<pthread_t> threads(static_cast<size_t>(n > 0 ? n : 0));
  size_t started = 0;
  for (pthread_t& t : threads) {
    if (pthread_create(&t, nullptr, burn_thread, &seconds) != 0) break;
    ++started;
  }
  for (size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\n') ++i;
    if (i > start) w.push_back(line.substr(start, i - start));
  }
  return w;
}

int number(const std::vector<std::string>& action, size_t at, int fallback) {
  return action.size() > at ? atoi(action[at].c_str()) : fallback;
}

// "sleep S" or "burn S": spends S seconds asleep or on a CPU; false for other actions.
bool spend_time(const std::vector<std::string>& action) {
  if (action.empty() || (action[0] != "sleep" && action[0] != "burn")) return false;
  const double seconds = action.size() > 1 ? atof(action[1].c_str()) : 0;
  if (action[0] == "sleep") {
    sleep_for(seconds);
  } else {
    burn(seconds);
  }
  return true;
}

// Waits for the exclusive lock shared by every run; it is held until exit.
void take_lock() {
  const int fd = open((std::string(kDir) + "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

// Two grandchildren in our process group, logged as runs of role
// "grandchild": one sleeps 60 s, the other burns 60 s of CPU.
void spawn_family(int argc, char** argv) {
  for (const char* what : {"sleep", "burn"}) {
    const pid_t pid = fork();
    if (pid != 0) continue;
    record_start(argc, argv, "grandchild");
    spend_time({what, "60"});
    _exit(finish(0));
  }
}

int act(const std::vector<std::string>& action, int argc, char** argv);

// `tree N ACTION`: N children that only sleep, then one that does ACTION;
// its exit status is ours. The sleepers die with us (they are scenery, and
// must not outlive a probe whatever the agent does).
int tree(const std::vector<std::string>& action, int argc, char** argv) {
  const int sleepers = number(action, 1, 0);
  const std::vector<std::string> rest(
      action.begin() + std::min<std::ptrdiff_t>(2, std::ssize(action)), action.end());
  const pid_t parent = getpid();
  for (int i = 0; i < sleepers; ++i) {
    if (fork() != 0) continue;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    g_log.on = false;
    sleep_for(60);
    _exit(0);
  }
  const pid_t worker = fork();
  if (worker == 0) {
    g_log.on = false;
    _exit(act(rest, argc, argv));
  }
  int status = 0;
  while (worker > 0 && waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  return finish(worker > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

// Carries out the actions common to both roles; returns the exit status.
int act(const std::vector<std::string>& action, int argc, char** argv) {
  const std::string what = action.empty() ? "exit" : action[0];
  const std::vector<std::string> rest(action.begin() + (action.empty() ? 0 : 1), action.end());
  if (what == "lock") {
    take_lock();
    return act(rest, argc, argv);
  }
  if (what == "spawn") {
    spawn_family(argc, argv);
    return act(rest, argc, argv);
  }
  if (what == "tree") return tree(action, argc, argv);
  if (what == "sleepburn") {
    sleep_for(action.size() > 1 ? atof(action[1].c_str()) : 0);
    burn(action.size() > 2 ? atof(action[2].c_str()) : 0);
    return finish(number(action, 3, 0));
  }
  if (what == "threads") {
    burn_in_threads(number(action, 1, 1), action.size() > 2 ? atof(action[2].c_str()) : 0);
    return finish(number(action, 3, 0));
  }
  if (what == "hang") hang();
  if (what == "signal") die_by(number(action, 1, SIGKILL));
  if (spend_time(action)) return finish(number(action, 2, 0));
  if (what == "hash") {
    unsigned sum = 0;
    for (int i = 1; i < argc; ++i) {
      for (const char* p = argv[i]; *p != '\0'; ++p) sum += static_cast<unsigned char>(*p);
    }
    return finish(static_cast<int>(sum % 4));
  }
  return finish(number(action, 1, 0));  // exit N, or anything unknown: exit 0
}

int lister(int argc, char** argv) {
  const std::vector<std::string> action = words(read_file(std::string(kDir) + "lister"));
  const std::string what = action.empty() ? "exit" : action[0];
  write_all(2, "lister noise\n", 13);
  if (argc < 2 || strcmp(argv[1], "--list_sections") != 0) return finish(2);
  if (what == "flood") {
    std::string chunk(1 << 16, 'x');
    for (size_t i = 0; i < chunk.size(); i += 64) chunk[i + 63] = '\n';
    for (int i = 0; i < 800; ++i) write_all(1, chunk.data(), chunk.size());  // 50 MiB
    return finish(0);
  }
  const std::string listing = read_file(std::string(kDir) + "listing");
  if (spend_time(action)) {
    write_all(1, listing.data(), listing.size());
    return finish(number(action, 2, 0));
  }
  write_all(1, listing.data(), listing.size());
  if (what == "close-run") {
    close(1);
    sleep_for(2);
    return finish(0);
  }
  if (what == "daemon") {
    if (fork() == 0) {  // keeps the pipe open, outlives us
      FILE* f = fopen((std::string(kDir) + "daemon.pids").c_str(), "a");
      if (f != nullptr) {
        fprintf(f, "%d\n", getpid());
        fclose(f);
      }
      sleep_for(30);
      _exit(0);
    }
    return finish(0);
  }
  return act(action, argc, argv);
}

int service(int argc, char** argv) {
  write_all(1, "service noise\n", 14);
  write_all(2, "service noise\n", 14);
  std::string key = argc > 1 ? argv[1] : "";
  if (argc > 3) key += std::string("/") + argv[3];
  std::string chosen = "hash", fallback;
  bool found = false;
  const std::string rules = read_file(std::string(kDir) + "service");
  size_t at = 0;
  while (at < rules.size()) {
    size_t end = rules.find('\n', at);
    if (end == std::string::npos) end = rules.size();
    const std::string line = rules.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string k = line.substr(tab + 1);
    if (k == key) {
      chosen = line.substr(0, tab);
      found = true;
    } else if (k == "*") {
      fallback = line.substr(0, tab);
    }
  }
  if (!found && !fallback.empty()) chosen = fallback;
  return act(words(chosen), argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  if (name == "service") {
    record_start(argc, argv, "service");
    return service(argc, argv);
  }
  if (name == "functions") {
    record_start(argc, argv, "lister");
    return lister(argc, argv);
  }
  if (argc > 1 && strcmp(argv[1], "now") == 0) {
    printf("%lld\n", now_ms());
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "clocks") == 0) return print_clocks();
  fprintf(stderr, "run as service or functions, or: standin now|clocks\n");
  return 2;
}
