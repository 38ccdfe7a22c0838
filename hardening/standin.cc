// Stand-in for the appliance's section lister ("/etc/init.d/functions
// --list_sections") and its `service` command, chosen by the name it is run
// under. What it does is read from files under /tmp/standin, which the tests
// write inside their private mount namespace:
//   listing        the bytes the lister prints
//   lister-mode    normal | hang | flood | signal | close-run | daemon | fail
//   service-mode   hash (default) | exit N | hang | signal
//   log            when present, each run records its arguments (NUL after
//                  each) in argv.<pid> and its open descriptors in fds.<pid>
// `service` in hash mode exits with the sum of its argument bytes modulo 4,
// so every name has a fixed status and every status value gets used.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kDir[] = "/tmp/standin/";

std::string read_file(const std::string& name) {
  std::string text;
  FILE* f = fopen((kDir + name).c_str(), "r");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

std::string word(const std::string& name, const char* fallback) {
  std::string w = read_file(name);
  while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
  return w.empty() ? fallback : w;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void record(int argc, char** argv) {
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
  // Written whole to a temporary name first, so a reader never sees half.
  for (const auto& [name, text] : {std::pair{"argv." + pid, args}, std::pair{"fds." + pid, fds}}) {
    const std::string path = kDir + name;
    const int fd = open((path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    write_all(fd, text.data(), text.size());
    close(fd);
    rename((path + ".part").c_str(), path.c_str());
  }
}

[[noreturn]] void hang() {
  for (;;) pause();
}

int lister() {
  const std::string mode = word("lister-mode", "normal");
  const std::string listing = read_file("listing");
  if (mode == "flood") {
    std::string chunk(1 << 16, 'x');
    for (size_t i = 0; i < chunk.size(); i += 64) chunk[i + 63] = '\n';
    for (int i = 0; i < 800; ++i) write_all(1, chunk.data(), chunk.size());  // 50 MiB
    return 0;
  }
  write_all(1, listing.data(), listing.size());
  if (mode == "hang") hang();
  if (mode == "signal") kill(getpid(), SIGKILL);
  if (mode == "fail") return 3;
  if (mode == "close-run") {
    close(1);
    sleep(2);
  }
  if (mode == "daemon" && fork() == 0) {  // keeps the pipe open, outlives us
    FILE* f = fopen("/tmp/standin/daemon.pids", "a");
    if (f != nullptr) {
      fprintf(f, "%d\n", getpid());
      fclose(f);
    }
    sleep(30);
    _exit(0);
  }
  return 0;
}

int service(int argc, char** argv) {
  const std::string mode = word("service-mode", "hash");
  if (mode == "hang") hang();
  if (mode == "signal") kill(getpid(), SIGKILL);
  if (mode.rfind("exit ", 0) == 0) return atoi(mode.c_str() + 5);
  unsigned sum = 0;
  for (int i = 1; i < argc; ++i) {
    for (const char* p = argv[i]; *p != '\0'; ++p) sum += static_cast<unsigned char>(*p);
  }
  return static_cast<int>(sum % 4);
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  const char* slash = strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  return name == "service" ? service(argc, argv) : lister();
}
