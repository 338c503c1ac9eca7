// The agent's tests, each in a child process of its own.
#pragma once

#include "daemon/control_protocol.h"
#include "daemon/service_log.h"

namespace ploz {

struct PlozAppRuntime;

// Runs each test in a child process: the program's own file again, with
// R's arguments and PLOZ_AGENT_TEST_OF naming the agent, which the child's
// Daemonize hands to RunTestForAgent. A
// test opens libcurl, OpenSSL and the libraries they bring, and these stay
// mapped and resident for the life of the process that opened them (about
// 12 MB after a test); the agent itself never opens them, so what a test
// used goes when the test ends, and an idle agent stays as small as it
// started. A test that crashes, or ends its process, costs that test and
// not the agent. Anything but a clean exit is a failed test; anything but
// exit status 1 (the child's own "failed") is also logged.
TestRunner TestInChild(ServiceLog& log);

// The child's side: the agent's settings and credentials as the agent
// loaded them, one test, and an exit status that tells whether it failed.
// Ends at once when the agent has ended, and with the agent.
[[noreturn]] void RunTestForAgent(PlozAppRuntime& R, int agent);

}  // namespace ploz
