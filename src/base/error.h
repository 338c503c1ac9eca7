// The error value shared by every layer, the stand-in included.
#pragma once

#include <string>
#include <utility>

namespace ploz {

// An error is a value: a message, nothing else. Context goes into the text
// where it is made ("POST https://...: Couldn't connect to server").
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

}  // namespace ploz
