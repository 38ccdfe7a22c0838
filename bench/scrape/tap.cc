// scrape_tap LOG AGENT...: runs AGENT between snmpd and itself and writes
// one line per answered get or getnext to LOG: the command, the OID asked
// for and how long the answer took, in microseconds from the moment the OID
// line was passed on to the first line of the answer.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <string>

namespace {

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Pending {
  std::string what;  // "getnext OID", "get OID", or "" for a one-line answer
  int64_t sent_us;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  FILE* log = fopen(argv[1], "a");
  if (log == nullptr) return 2;
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  close(to[0]);
  close(from[1]);

  std::string in_buf, out_buf, command;
  std::deque<Pending> pending;
  int answer_lines = 0;  // lines still to come of the answer being passed back
  bool in_open = true;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{in_open ? 0 : -1, POLLIN, 0}, {from[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        in_open = false;
        close(to[1]);
      } else {
        in_buf.append(chunk, static_cast<size_t>(n));
        size_t lf;
        while ((lf = in_buf.find('\n')) != std::string::npos) {
          const std::string line = in_buf.substr(0, lf);
          in_buf.erase(0, lf + 1);
          write_all(to[1], line + "\n");
          if (!command.empty()) {
            pending.push_back({command + " " + line, now_us()});
            command.clear();
          } else if (line == "get" || line == "getnext") {
            command = line;
          } else if (line == "PING") {
            pending.push_back({"", now_us()});
          }
        }
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(from[0], chunk, sizeof chunk);
      if (n <= 0) break;
      const int64_t t = now_us();
      out_buf.append(chunk, static_cast<size_t>(n));
      size_t lf;
      while ((lf = out_buf.find('\n')) != std::string::npos) {
        const std::string line = out_buf.substr(0, lf);
        out_buf.erase(0, lf + 1);
        if (answer_lines > 0) {
          --answer_lines;
        } else if (!pending.empty()) {
          const Pending p = pending.front();
          pending.pop_front();
          if (!p.what.empty()) {
            fprintf(log, "%s %lld\n", p.what.c_str(), static_cast<long long>(t - p.sent_us));
            fflush(log);
          }
          if (line != "NONE" && line != "PONG") answer_lines = 2;
        }
        write_all(1, line + "\n");
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
