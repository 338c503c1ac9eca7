// What the control server tells the rest of the service about its agents.
#pragma once

#include <cstdint>
#include <string_view>

namespace standin {

// Called on the control server's loop, so each must return at once and
// never call back into the control server. connection tells one
// connection from another for as long as the server runs.
class ControlEvents {
 public:
  // A login was accepted; peer is "host:port" (an IPv6 host in brackets).
  virtual void AgentLoggedIn(uint64_t connection, std::string_view account,
                             std::string_view machine, std::string_view peer) = 0;
  // The connection of a logged-in agent ended, whatever the cause.
  virtual void AgentLeft(uint64_t connection) = 0;
  // "start" was queued to a logged-in agent.
  virtual void TestStartSent(uint64_t connection) = 0;

 protected:
  ~ControlEvents() = default;
};

}  // namespace standin
