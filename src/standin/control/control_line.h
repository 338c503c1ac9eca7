// One line an agent sends to the control server.
#pragma once

#include <string>
#include <string_view>

namespace standin {

enum class ControlKind {
  kEmpty,      // nothing but white space
  kLogin,      // "login" TAB user TAB machine
  kPong,       // "pong": the answer to our "ping"
  kKeepAlive,  // "Pong": the agent's own keep-alive
  kOther,      // anything else, a malformed login included
};

struct ControlLine {
  ControlKind kind = ControlKind::kOther;
  std::string user;
  std::string machine;
};

// line is one received line without its line feed; a trailing carriage
// return is ignored. User and machine names are kept only when they hold no
// control characters, so that they can be shown and logged as they are.
ControlLine ParseControlLine(std::string_view line);

}  // namespace standin
