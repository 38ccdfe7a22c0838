// ipvs-stats FILE: prints the kernel's IPVS counters for the directors and
// real servers of a director configuration file as CSV.
#include <cstdio>

#include "ipvs-stats/ipvs_query.h"
#include "ipvs-stats/output.h"
#include "ipvs-stats/report.h"

int main(int argc, char** argv) {
  // Opened before anything else; a failure shows as every director down.
  ipvs::Socket sock;
  ipvs::open_socket(sock);
  const ipvs::Channel ch = ipvs::socket_channel(&sock);
  return ipvs_stats::finish_output(stdout, ipvs_stats::run(argc, argv, ch, stdout));
}
