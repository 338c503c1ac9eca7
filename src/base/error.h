// The error value shared by every layer, the stand-in included.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ploz {

// What a caller may branch on. Most failures need no code: they are
// reported, not told apart, and carry kNone.
enum class ErrorCode {
  kNone,
  kListen,            // a raw or listening socket could not be opened
  kPermissionDenied,  // the system refused for lack of rights
  kAddressInUse,      // a listening port is taken
  kTimedOut,          // a time limit passed before an answer
  kExists,            // a file that must be new is already there
  kOutOfResources,    // the process or system ran out of descriptors or buffers
  kWouldBlock,        // a non-blocking socket has no room or no data right now
  kBrokenPipe,        // the peer is gone; nothing more can be written
  // How a fatal error of the client's test ends the process, beyond the
  // usual "Fatal Error : " line (core/errors.h says what each does).
  kServiceRefusal,    // the service refused in its own words
  kNoServers,         // the server list named no server
  kAborted,           // the test cannot go on, in daemon mode either
  kResultNotWritten,  // a result file could not be written
};

// An error is a value: a code to branch on and a message to show. Context
// goes into the text where it is made ("POST https://...: Couldn't connect
// to server"); no caller ever looks inside the text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool Is(ErrorCode code) const { return code_ == code; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  ErrorCode code_ = ErrorCode::kNone;
  std::string message_;
};

// A value, or the error that stopped it from being made.
template <class T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  ErrorOr(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ploz
