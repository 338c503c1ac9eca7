// The error value shared by every layer, the stand-in included.
#pragma once

#include <string>
#include <utility>

namespace ploz {

// What a caller may branch on. Most failures need no code: they are
// reported, not told apart, and carry kNone.
enum class ErrorCode {
  kNone,
  kListen,            // a raw or listening socket could not be opened
  kPermissionDenied,  // the system refused for lack of rights
  kAddressInUse,      // a listening port is taken
  kTimedOut,          // a time limit passed before an answer
};

// An error is a value: a code to branch on and a message to show. Context
// goes into the text where it is made ("POST https://...: Couldn't connect
// to server"); no caller ever looks inside the text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  ErrorCode code_ = ErrorCode::kNone;
  std::string message_;
};

}  // namespace ploz
