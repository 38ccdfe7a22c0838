// ipvs-stats over any director file, against the in-memory IPVS kernel
// behind the netlink seam: services by address and port over TCP and UDP,
// IPv4 and IPv6, by firewall mark in either family, one with real servers of
// the other family, one with none. The first input byte picks how the kernel
// differs (no IPVS module, every request refused, no 64-bit statistics, no
// family on real servers); the rest is the file. The report must be the
// header and whole lines of 17 comma-ended fields (more where a name holds
// commas), and every request must be one the kernel accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipvs-stats/fake_kernel.h"
#include "ipvs-stats/report.h"

namespace {

ipvs::fake::Kernel make_kernel(uint8_t mode) {
  using ipvs::fake::dest;
  using ipvs::fake::stats;
  ipvs::fake::Kernel k;
  const std::vector<ipvs::Dest> v4 = {dest("192.168.0.1", 80, 1, 2, 3, stats(1, 2, 3, 4, 5)),
                                      dest("192.168.0.2", 80, 2, 0, 1, stats(6, 7, 8, 9, 10)),
                                      dest("192.168.0.2", 8080, 0, 4, 4, stats(0, 0, 0, 0, ~0ULL))};
  const std::vector<ipvs::Dest> v6 = {
      dest("2001:db8::10", 80, 3, 1, 1, stats(~0ULL, 1ULL << 32, 2, 3, 4)),
      dest("2001:db8::11", 0, -1, 0, 0, stats(1, 1, 1, 1, 1))};
  ipvs::fake::Service web = ipvs::fake::service("10.0.0.1", 80, stats(10, 20, 30, 40, 50), v4);
  ipvs::fake::Service dns = ipvs::fake::service("10.0.0.1", 53, stats(1, 1, 1, 1, 1), {v4[0]});
  dns.protocol = IPPROTO_UDP;
  ipvs::fake::Service mark = ipvs::fake::mark_service(2, stats(~0U, 1, 2, 3, 4), v4);
  ipvs::fake::Service web6 =
      ipvs::fake::service("2001:db8::1", 80, stats(1ULL << 40, 1, 2, 3, 4), v6);
  ipvs::fake::Service dns6 = ipvs::fake::service("2001:db8::1", 53, stats(5, 5, 5, 5, 5), v6);
  dns6.protocol = IPPROTO_UDP;
  ipvs::fake::Service mark6 = ipvs::fake::mark_service(3, stats(7, 7, 7, 7, 7), v6);
  mark6.vip = ipvs::fake::ep("::", 0);
  ipvs::fake::Service mixed =
      ipvs::fake::service("10.0.0.3", 80, stats(8, 8, 8, 8, 8), {v4[1], v6[0]});
  ipvs::fake::Service empty = ipvs::fake::service("10.0.0.2", 0, stats(0, 0, 0, 0, 0));
  k.services = {web, dns, mark, web6, dns6, mark6, mixed, empty};
  k.no_ipvs = (mode & 1) != 0;
  k.fail_all = (mode & 2) != 0;
  k.no_stats64 = (mode & 4) != 0;
  k.no_addr_family = (mode & 8) != 0;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ipvs::fake::Kernel k = make_kernel(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  ipvs::Session session = k.session();
  const std::string out = ipvs_stats::report_text(text, session);

  if (out.substr(0, ipvs_stats::kHeader.size()) != ipvs_stats::kHeader) abort();
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    const size_t lf = out.find('\n', start);
    if (lf == std::string::npos || lf == start || out[lf - 1] != ',') abort();
    size_t commas = 0;
    for (size_t i = start; i < lf; ++i) commas += out[i] == ',';
    if (commas < 17) abort();
    ++lines;
    start = lf + 1;
  }
  // At most one line per input line, one closing line, and the header.
  size_t input_lines = 1;
  for (char c : text) input_lines += c == '\n';
  if (lines > input_lines + 2) abort();
  if (k.bad_request) abort();
  return 0;
}
