// Drives an agent with a long run of mixed requests and watches it from the
// outside: every answer must equal the first answer to the same request (or
// the fixed answer the protocol gives), resident memory must stay flat after
// warm-up, the number of open descriptors must not change, and between
// requests the agent must have no child, zombie or running, once what it
// started has ended. The status agent serves from a worker, a child running
// its own program forked before any request: that worker is what is
// watched.
//
// soak --kind status|version --requests N --steps S [--clock FILE]
//      [--rss-slack-kb K] -- AGENT [ARGS...]
// For the status agent the clock file (testkit/fake_clock.cc) moves the
// monotonic clocks on by 60001 ms at each of the S steps, so every step
// renews the status values and every tenth step reloads the tables. The
// agent gets two stray descriptors (9 and 1000) that it must not pass on to
// its children.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kStatusBase[] = ".1.3.6.1.4.1.61492.4.2.1.2";
constexpr char kVersionBase[] = ".1.3.6.1.4.1.61492.4.2.1.1";
constexpr long long kStepMs = 60001;

struct Request {
  std::string text;
  std::string answer;  // known answer, or empty until the first one is seen
};

std::vector<Request> status_requests() {
  const std::string b = kStatusBase;
  std::vector<Request> r = {
      {"PING\n", "PONG\n"},
      {"PING\r\n", "NONE\n"},
      {"ping\n", "NONE\n"},
      {"\n", "NONE\n"},
      {"getnext\n" + b + "\n", ""},
      {"get\n" + b + "\n", "NONE\n"},
      {"get\n" + b + "3.1.1.1.1\n", "NONE\n"},
      {"getnext\n" + b + ".1.1.1.1.1.1\n", ""},  // past the deepest object: the next one
      {"getnext\n .1.3.6.1.4.1.61492.4.2.1.2.1\n", "NONE\n"},
      {"getnext\n.1.3.6.1.4.1.61492.4.2.1\n", "NONE\n"},
      {"getnext\n" + b + ".2147483647.2147483647.2147483647.2147483647.2147483647\n", "NONE\n"},
      {"getnext\n" + b + ".-1.-1.-1.-1.-1\n", ""},
      {"getnext\n" + b + ".2.1.-4.-2147483648.7\n", ""},
      {"set\n" + b + ".1.1.2.1\nstring x\n\n", "not-writable\n"},
      {std::string("junk\0with\xff bytes\n", sizeof "junk\0with\xff bytes\n" - 1), "NONE\n"},
      {std::string(3000, 'j') + "\n", "NONE\n"},
  };
  // Every object of a table of up to 4 sections of up to 4 services, and
  // the gaps around them, by get and by getnext.
  for (int c = 0; c <= 4; ++c) {
    for (int s = 0; s <= 4; ++s) {
      const std::string t1 = b + ".1.1." + std::to_string(c) + "." + std::to_string(s) + "\n";
      r.push_back({"get\n" + t1, ""});
      r.push_back({"getnext\n" + t1, ""});
      for (int v = 0; v <= 4; ++v) {
        const std::string t2 = b + ".2.1." + std::to_string(c) + "." + std::to_string(s) + "." +
                               std::to_string(v) + "\n";
        r.push_back({"get\n" + t2, ""});
        r.push_back({"getnext\n" + t2, ""});
      }
    }
  }
  return r;
}

std::vector<Request> version_requests() {
  const std::string b = kVersionBase;
  std::vector<Request> r = {
      {"PING\n", "PONG\n"},
      {"PING\r\n", "NONE\n"},
      {"\n", "NONE\n"},
      {"get\n" + b + "\n", "NONE\n"},
      {"getnext\n" + b + "\n", ""},
      {"getnext\n" + b + ".\n", ""},
      {"get\n" + b + "0\n", "NONE\n"},
      {"get\n" + b + ".1.1\n", "NONE\n"},
      {"getnext\n" + b + ".99999999999999999999\n", "NONE\n"},
      {"getnext\n" + b + ".-3\n", "NONE\n"},
      {"get\n" + b + ".+02\n", ""},
      {"set\n" + b + ".1\nstring x\n\n", "not-writable\n"},
      {std::string("junk\0with\xff bytes\n", sizeof "junk\0with\xff bytes\n" - 1), "NONE\n"},
      {std::string(3000, 'j') + "\n", "NONE\n"},
  };
  for (int n = 0; n <= 6; ++n) {
    r.push_back({"get\n" + b + "." + std::to_string(n) + "\n", ""});
    r.push_back({"getnext\n" + b + "." + std::to_string(n) + "\n", ""});
  }
  return r;
}

long proc_value_kb(pid_t pid, const char* key) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, key, strlen(key)) == 0) v = atol(line + strlen(key));
  }
  fclose(f);
  return v;
}

int count_fds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string link_of(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Children of pid, as "pid state" strings; with `worker` 0, a child that
// runs the same program as pid, as the status agent's worker does, is passed
// over when it is the first such one seen, which `worker` then keeps.
std::vector<std::string> children_of(pid_t pid, pid_t& worker) {
  std::vector<std::string> kids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return kids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* close_paren = strrchr(buf, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid != pid) continue;
    const pid_t kid = atoi(e->d_name);
    if (worker == 0 && state != 'Z' &&
        link_of("/proc/" + std::string(e->d_name) + "/exe") ==
            link_of("/proc/" + std::to_string(pid) + "/exe")) {
      worker = kid;
    }
    if (kid != worker) kids.push_back(std::string(e->d_name) + " " + state);
  }
  closedir(d);
  return kids;
}

void set_clock(const std::string& file, long long ms) {
  const std::string part = file + ".part";
  FILE* f = fopen(part.c_str(), "w");
  if (f == nullptr) {
    perror("clock");
    exit(2);
  }
  fprintf(f, "%lld -\n", ms);
  fclose(f);
  rename(part.c_str(), file.c_str());
}

double seconds_since(const timespec& t0) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec - t0.tv_sec) +
         static_cast<double>(t.tv_nsec - t0.tv_nsec) / 1e9;
}

// Reads one answer: a one-line word, or an OID line with its type and value.
bool read_answer(FILE* in, std::string& out) {
  out.clear();
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, in);
  if (n <= 0) {
    free(line);
    return false;
  }
  out.assign(line, static_cast<size_t>(n));
  if (line[0] == '.') {
    for (int i = 0; i < 2; ++i) {
      n = getline(&line, &cap, in);
      if (n <= 0) {
        free(line);
        return false;
      }
      out.append(line, static_cast<size_t>(n));
    }
  }
  free(line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind, clock_file;
  long long requests = 0;
  long steps = 1, rss_slack_kb = 64;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (i + 1 >= argc) return 2;
    if (a == "--kind")
      kind = argv[++i];
    else if (a == "--requests")
      requests = atoll(argv[++i]);
    else if (a == "--steps")
      steps = atol(argv[++i]);
    else if (a == "--clock")
      clock_file = argv[++i];
    else if (a == "--rss-slack-kb")
      rss_slack_kb = atol(argv[++i]);
    else
      return 2;
  }
  if (i + 1 >= argc || requests <= 0 || steps <= 0 || (kind != "status" && kind != "version")) {
    fprintf(
        stderr,
        "usage: soak --kind status|version --requests N --steps S [--clock FILE] -- AGENT...\n");
    return 2;
  }
  char** agent_argv = argv + i + 1;
  std::vector<Request> reqs = kind == "status" ? status_requests() : version_requests();
  long long clock_ms = 0;
  if (!clock_file.empty()) set_clock(clock_file, clock_ms);

  int to_agent[2], from_agent[2];
  if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) return 2;
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_agent[0], 0);
    dup2(from_agent[1], 1);
    // Nothing of ours but two stray descriptors, as a careless parent
    // might leave them.
    close_range(3, ~0U, 0);
    dup2(open("/dev/null", O_RDONLY), 9);
    dup2(9, 1000);
    close(3);
    execvp(agent_argv[0], agent_argv);
    _exit(127);
  }
  close(to_agent[0]);
  close(from_agent[1]);
  signal(SIGPIPE, SIG_IGN);
  FILE* answers = fdopen(from_agent[0], "r");

  const long long per_step = (requests + steps - 1) / steps;
  const long long warm_at = requests / 10;
  long rss_start = -1, rss_warm = -1, rss_max_after_warm = 0;
  int fds_start = -1, fds_min = 1 << 30, fds_max = -1;
  long long sent = 0, mismatches = 0, stray_children = 0;
  pid_t worker = 0;  // the status agent's; found at the first look
  uint32_t lcg = 12345;
  std::string batch, got;
  std::vector<size_t> picked;
  constexpr int kBatch = 50;

  while (sent < requests) {
    const long long step_end = std::min(requests, sent + per_step);
    while (sent < step_end) {
      batch.clear();
      picked.clear();
      for (int k = 0; k < kBatch && sent < step_end; ++k, ++sent) {
        lcg = lcg * 1664525u + 1013904223u;
        const size_t idx = (lcg >> 8) % reqs.size();
        picked.push_back(idx);
        batch += reqs[idx].text;
      }
      if (write(to_agent[1], batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) {
        fprintf(stderr, "soak: agent stopped reading after %lld requests\n", sent);
        return 1;
      }
      for (size_t idx : picked) {
        if (!read_answer(answers, got)) {
          fprintf(stderr, "soak: agent stopped answering after %lld requests\n", sent);
          return 1;
        }
        Request& r = reqs[idx];
        if (r.answer.empty()) {
          r.answer = got;
        } else if (got != r.answer && ++mismatches <= 5) {
          fprintf(stderr, "soak: answer changed for %s: was %s now %s", r.text.c_str(),
                  r.answer.c_str(), got.c_str());
        }
      }
    }
    // Between requests: the agent waits for input, and once the probes it
    // started ahead and the lister of a reload it started at a quiet moment
    // have ended (each within its bound) it has no child. The descriptors
    // count only while no child is starting either.
    if (worker == 0) children_of(pid, worker);
    const pid_t watched = worker != 0 ? worker : pid;
    pid_t none = -1;  // the worker's children are all counted
    std::vector<std::string> kids;
    int fds = 0;
    for (int tries = 0; tries < 700; ++tries) {
      const int before = count_fds(watched);
      kids = children_of(watched, none);
      usleep(10000);
      fds = count_fds(watched);
      if (kids.empty() && fds == before && children_of(watched, none).empty()) break;
    }
    const long rss = proc_value_kb(watched, "VmRSS:");
    if (rss_start < 0) {
      rss_start = rss;
      fds_start = fds;
    }
    fds_min = std::min(fds_min, fds);
    fds_max = std::max(fds_max, fds);
    if (!kids.empty() && stray_children++ < 5) {
      fprintf(stderr, "soak: child %s of the agent after %lld requests\n", kids[0].c_str(), sent);
    }
    if (rss_warm < 0 && sent >= warm_at) rss_warm = rss;
    if (rss_warm >= 0) rss_max_after_warm = std::max(rss_max_after_warm, rss);
    if (!clock_file.empty()) set_clock(clock_file, clock_ms += kStepMs);
  }
  const long rss_end = proc_value_kb(worker != 0 ? worker : pid, "VmRSS:");
  const double secs = seconds_since(t0);
  close(to_agent[1]);
  int status = 0;
  waitpid(pid, &status, 0);

  printf("requests %lld in %.1f s (%.0f per second), %ld clock steps\n", requests, secs,
         static_cast<double>(requests) / secs, clock_file.empty() ? 0 : steps);
  printf("resident memory kB: start %ld, after warm-up %ld, end %ld, highest after warm-up %ld\n",
         rss_start, rss_warm, rss_end, rss_max_after_warm);
  printf("open descriptors: start %d, lowest %d, highest %d\n", fds_start, fds_min, fds_max);
  printf("answers that changed: %lld; children seen between requests: %lld\n", mismatches,
         stray_children);
  printf("agent exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  bool ok = mismatches == 0 && stray_children == 0 && fds_min == fds_start &&
            fds_max == fds_start && rss_max_after_warm - rss_warm <= rss_slack_kb &&
            WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
