// service-status-agent: a pass_persist sub-agent for snmpd that serves the
// appliance's sections and services with their run status.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/hold_file.h"
#include "lineproto/protocol.h"
#include "service-status-agent/agent.h"

int main() {
  // An ignored SIGCHLD, inherited from whoever started the agent, would let
  // the kernel reap the children before their status is read.
  signal(SIGCHLD, SIG_DFL);
  common::wait_while_held(common::kHoldFile, sleep);
  status_agent::Agent agent;
  status_agent::init_prober(agent.prober);
  lineproto::LineReader in;
  in.fd = STDIN_FILENO;
  return status_agent::run_agent(agent, in, stdout);
}
