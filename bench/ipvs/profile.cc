// ipvs-profile SERVERS SERVICES FAMILY [RUNS]: the report's own work, without
// a kernel. Builds an in-memory IPVS table of SERVICES services with SERVERS
// real servers each (FAMILY 4 or 6, addressed as bench/ipvs/run addresses
// them) and its director file, records the in-memory kernel's answers once,
// then runs the report RUNS times (default 1) against a channel that replays
// those datagrams: what is left is reading the file, the attributes and the
// formatting. Run it under `valgrind --tool=callgrind
// --toggle-collect=replayed_reports` for instructions per server; it prints
// the host's time per server as well.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ipvs-stats/fake_kernel.h"
#include "ipvs-stats/report.h"

namespace {

struct Replay {
  std::vector<std::vector<std::string>> answers;  // per request, in order
  size_t next = 0;
  std::deque<const std::string*> queue;
};

int replay_send(void* ctx, const void*, size_t) {
  auto* r = static_cast<Replay*>(ctx);
  if (r->next >= r->answers.size()) return -1;
  for (const std::string& d : r->answers[r->next++]) r->queue.push_back(&d);
  return 0;
}

ssize_t replay_recv(void* ctx, void* buf, size_t size) {
  auto* r = static_cast<Replay*>(ctx);
  if (r->queue.empty() || r->queue.front()->size() > size) return -1;
  const std::string* d = r->queue.front();
  r->queue.pop_front();
  std::memcpy(buf, d->data(), d->size());
  return static_cast<ssize_t>(d->size());
}

// Records each request's datagrams as the in-memory kernel makes them.
struct Recorder {
  ipvs::fake::Kernel* k;
  Replay* r;
};

int record_send(void* ctx, const void* req, size_t len) {
  auto* rec = static_cast<Recorder*>(ctx);
  const size_t before = rec->k->datagrams.size();
  const int ret = ipvs::fake::Kernel::send(rec->k, req, len);
  rec->r->answers.emplace_back(rec->k->datagrams.begin() + static_cast<long>(before),
                               rec->k->datagrams.end());
  return ret;
}

ssize_t record_recv(void* ctx, void* buf, size_t size) {
  return ipvs::fake::Kernel::recv(static_cast<Recorder*>(ctx)->k, buf, size);
}

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Not static and not inlined, so that callgrind can count from here.
extern "C" __attribute__((noinline)) void replayed_reports(Replay* r, FILE* in, FILE* out, int runs,
                                                           uint32_t portid) {
  for (int i = 0; i < runs; ++i) {
    r->next = 0;
    r->queue.clear();
    std::rewind(in);
    ipvs::Session s = ipvs::open_session(ipvs::Channel{replay_send, replay_recv, r, portid});
    ipvs_stats::report_stream(in, s, out);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: ipvs-profile SERVERS SERVICES FAMILY [RUNS]\n", stderr);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int services = std::atoi(argv[2]);
  const bool v6 = std::atoi(argv[3]) == 6;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 1;

  ipvs::fake::Kernel k;
  std::string file;
  for (int d = 1; d <= services; ++d) {
    const std::string vip = v6 ? "fd00:1::" + std::to_string(d) : "127.0.1." + std::to_string(d);
    ipvs::fake::Service svc =
        ipvs::fake::service(vip.c_str(), 80, ipvs::fake::stats(1, 2, 3, 4, 5));
    file += "director d" + std::to_string(d) + " " + (v6 ? "[" + vip + "]" : vip) + ":80 TCP\n";
    for (int s = 0; s < n; ++s) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", s + 1);
      const std::string a = v6 ? "fd00:10:" + std::to_string(d) + "::" + hex
                               : "127." + std::to_string(16 + s / 250) + "." + std::to_string(d) +
                                     "." + std::to_string(s % 250 + 1);
      // Newest first, as the kernel lists them.
      svc.dests.insert(svc.dests.begin(),
                       ipvs::fake::dest(a.c_str(), 80, s + 1, 3, 4,
                                        ipvs::fake::stats(static_cast<uint64_t>(1000 + s), 2000,
                                                          3000, 400000, 500000)));
      file += "server d" + std::to_string(d) + "-s" + std::to_string(s) + " " +
              (v6 ? "[" + a + "]" : a) + ":80 check\n";
    }
    k.services.push_back(std::move(svc));
  }

  FILE* in = fmemopen(file.data(), file.size(), "r");
  FILE* out = std::fopen("/dev/null", "w");
  if (in == nullptr || out == nullptr) return 1;
  Replay replay;
  Recorder rec{&k, &replay};
  {
    ipvs::Session s = ipvs::open_session(ipvs::Channel{record_send, record_recv, &rec, k.portid});
    ipvs_stats::report_stream(in, s, out);
  }
  const long long start = now_ns();
  replayed_reports(&replay, in, out, runs, k.portid);
  const double per_server =
      static_cast<double>(now_ns() - start) / runs / (static_cast<double>(n) * services);
  std::printf("%d services x %d servers, IPv%d: %.1f ns per server on this host\n", services, n,
              v6 ? 6 : 4, per_server);
  std::fclose(in);
  std::fclose(out);
  return 0;
}
