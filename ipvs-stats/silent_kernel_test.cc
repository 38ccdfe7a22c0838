// A kernel that never answers must not hang the report: every receive on
// the real socket gives up after the socket's time limit. Its own test
// binary, since it waits that long on purpose.
#include <gtest/gtest.h>
#include <time.h>

#include "ipvs-stats/ipvs_query.h"

namespace ipvs {
namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The request is taken and dropped, so the socket stays silent.
int swallow(void*, const void*, size_t) { return 0; }

TEST(SilentKernel, TheReceiveGivesUpAfterItsLimit) {
  Socket sock;
  open_socket(sock);
  if (sock.nl == nullptr) GTEST_SKIP() << "no generic netlink socket here";
  Channel ch = socket_channel(&sock);
  ch.send = swallow;
  const double start = now_s();
  const Session s = open_session(ch);
  const double took = now_s() - start;
  EXPECT_EQ(s.family, 0);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 20.0);
}

}  // namespace
}  // namespace ipvs
