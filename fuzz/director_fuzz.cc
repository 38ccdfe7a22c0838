// ipvs-stats over any director file, against an in-memory kernel table
// behind the getsockopt seam: services by address and port, by UDP, by
// firewall mark, one whose list shrank after its count was taken, one with
// no servers. The first input byte picks how the kernel misbehaves (fails
// every request, or writes a count back); the rest is the file. The report
// must be the header and whole lines of 17 comma-ended fields (more where a
// name holds commas), and every request must carry a length the kernel
// accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipvs-stats/fake_kernel.h"
#include "ipvs-stats/report.h"

namespace {

fake::Kernel make_kernel(uint8_t mode) {
  using fake::addr;
  using fake::dest;
  using fake::port;
  using fake::stats;
  fake::Kernel k;
  fake::Service web;
  web.addr = addr("10.0.0.1");
  web.port = port(80);
  web.stats = stats(10, 20, 30, 40, 50);
  web.dests = {dest("192.168.0.1", 80, 1, 2, 3, stats(1, 2, 3, 4, 5)),
               dest("192.168.0.2", 80, 2, 0, 1, stats(6, 7, 8, 9, 10)),
               dest("192.168.0.2", 8080, 0, 4, 4, stats(0, 0, 0, 0, ~0ULL))};
  fake::Service dns = web;
  dns.protocol = ipvs::kProtoUdp;
  dns.port = port(53);
  dns.dests.resize(1);
  fake::Service mark;
  mark.fwmark = 2;
  mark.stats = stats(~0U, 1, 2, 3, 4);
  mark.dests = web.dests;
  fake::Service shrunk = web;
  shrunk.port = port(443);
  shrunk.reported_count = 5;  // the list lost servers after it was counted
  fake::Service empty;
  empty.addr = addr("10.0.0.2");
  empty.port = 0;
  k.services = {web, dns, mark, shrunk, empty};
  k.fail_all = (mode & 1) != 0;
  if ((mode & 2) != 0) k.count_written_back = mode >> 2;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fake::Kernel k = make_kernel(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = ipvs_stats::report_text(text, k.channel());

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
  for (const fake::Request& r : k.requests) {
    if (r.option == ipvs::kGetService
            ? r.len != sizeof(ipvs::ServiceEntry)
            : r.len != sizeof(ipvs::GetDestsHead) + sizeof(ipvs::DestEntry) * size_t{r.num_dests})
      abort();
  }
  return 0;
}
