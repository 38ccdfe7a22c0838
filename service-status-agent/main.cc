// service-status-agent: a pass_persist sub-agent for snmpd that serves the
// appliance's sections and services with their run status.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/hold_file.h"
#include "lineproto/protocol.h"
#include "service-status-agent/agent.h"
#include "service-status-agent/keeper.h"

int main() {
  // An ignored SIGCHLD, inherited from whoever started the agent, would let
  // the kernel reap the children before their status is read.
  signal(SIGCHLD, SIG_DFL);
  common::wait_while_held(common::kHoldFile, sleep);
  common::UniqueFd keeper = status_agent::split_keeper();
  status_agent::Agent agent;
  status_agent::init_prober(agent.prober);
  agent.prober.children.keeper = std::move(keeper);
  lineproto::LineReader in;
  in.fd = STDIN_FILENO;
  return status_agent::run_agent(agent, in, stdout);
}
