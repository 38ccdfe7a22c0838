// service-status-agent: a pass_persist sub-agent for snmpd that serves the
// appliance's sections and services with their run status.
#include <unistd.h>

#include <cstdio>

#include "agent.h"
#include "lineproto/protocol.h"

int main() {
  lineproto::wait_while_held(lineproto::kHoldFile, sleep);
  status_agent::Agent agent;
  return status_agent::run_agent(agent, stdin, stdout);
}
