// The scrape benchmark's yardstick: the status agent with read-ahead off and
// one probe at a time, each run inside the request that needs it.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/hold_file.h"
#include "lineproto/protocol.h"
#include "service-status-agent/agent.h"

int main() {
  signal(SIGCHLD, SIG_DFL);
  common::wait_while_held(common::kHoldFile, sleep);
  status_agent::Agent agent;
  status_agent::init_prober(agent.prober);
  agent.prober.read_ahead = false;
  agent.prober.max_probes = 1;
  lineproto::LineReader in;
  in.fd = STDIN_FILENO;
  return status_agent::run_agent(agent, in, stdout);
}
