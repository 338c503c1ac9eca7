// Reading the heads of an HTTP/1.x response: one reader for the lines
// libcurl hands to a header callback and for raw bytes taken off a socket.
//
// Interim heads (1xx other than 101) are passed over: the server sends the
// head that answers the request after them. A 101 head is final, as it is
// to libcurl: what follows it is no longer HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ploz {

// A response's status line as libcurl hands it to a header callback.
struct StatusLine {
  long status = 0;   // the first three digits of the code; 0 when they are not digits
  std::string text;  // everything after the first blank, line end removed ("503 Busy")
};
// nullopt when line is not a status line (does not start with "HTTP/").
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// The longest head line the reader holds while it waits for the line's end
// (libcurl refuses longer ones too).
inline constexpr size_t kMaxHeadLine = 100 * 1024;

class HttpHeadReader {
 public:
  // What a line was to the response.
  enum class Line {
    kStatus,      // a status line: a new head begins
    kField,       // a header field, or the folded continuation of one
    kInterimEnd,  // the blank line that ends an interim head
    kFinalEnd,    // the blank line that ends the final head
    kOther,       // anything else: a trailer, or a line that breaks the head
  };

  // One whole line, its line end included, as a header callback gets it.
  // After a final head a status line starts another (a redirect followed).
  Line TakeLine(std::string_view line);

  // Raw bytes from the start of a response, split anywhere. Reading stops
  // at the end of the final head; what follows is body and is left alone.
  void Feed(std::string_view bytes);

  // The latest status line's code and text; 0 and "" before there is one.
  long status() const { return status_; }
  const std::string& statusText() const { return statusText_; }
  // The latest status line opened an interim head.
  bool interim() const { return status_ / 100 == 1 && status_ != 101; }
  // The final head has ended.
  bool complete() const { return state_ == State::kDone; }
  // The latest head names a transfer or content coding.
  bool coded() const { return coded_; }
  // The bytes do not form a response head: no status line where one
  // belongs, or a line longer than kMaxHeadLine.
  bool bad() const { return state_ == State::kBad; }
  // Bytes of every whole head line taken, interim heads included.
  uint64_t bytes() const { return bytes_; }
  // Bytes of the whole interim heads in front of everything else.
  uint64_t interimBytes() const { return interimBytes_; }
  // Nothing read so far rules out that the head being read is an interim
  // one, so waiting for more may still show one (Feed).
  bool MayBeInterim() const;

 private:
  enum class State { kStart, kInHead, kDone, kBad };
  State state_ = State::kStart;
  long status_ = 0;
  std::string statusText_;
  bool coded_ = false;
  uint64_t bytes_ = 0;
  uint64_t interimBytes_ = 0;
  std::string partial_;  // Feed: a line whose end has not come yet
};

}  // namespace ploz
