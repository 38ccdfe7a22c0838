// service-status-agent: a pass_persist sub-agent for snmpd that serves the
// appliance's sections and services with their run status.
#include <unistd.h>

#include <cstdio>

#include "agent.h"
#include "lineproto/protocol.h"
#include "scheduler.h"

int main() {
  lineproto::wait_while_held(lineproto::kHoldFile, sleep);
  status_agent::Agent agent;
#ifndef STATUS_AGENT_SEQUENTIAL
  // Probes run concurrently; the sequential build (a benchmark's yardstick)
  // runs each inside the request that needs it.
  status_agent::ProbeScheduler scheduler;
  status_agent::init_scheduler(scheduler);
  agent.table.scheduler = &scheduler;
#endif
  lineproto::LineReader in;
  in.fd = STDIN_FILENO;
  return status_agent::run_agent(agent, in, stdout);
}
