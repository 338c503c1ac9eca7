// Request heads and chunked bodies of the plain-HTTP test servers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace standin {

struct RequestHead {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  bool hasLength = false;
  uint64_t contentLength = 0;
  bool keepAlive = true;
  bool expectContinue = false;
};

// Parses a request head: the request line and the header lines, each ending
// in "\r\n" (or "\n"), without the empty line that ends the head. The error
// tells why the request is refused with 400.
[[nodiscard]] std::optional<ploz::Error> ParseRequestHead(std::string_view head, RequestHead* out);

// The percent-decoded value of the first query member called name ("" if none).
std::string QueryValue(std::string_view query, std::string_view name);

// The members of an &-separated list ("a=1&b&c=%41") as they are: one more
// than there are '&', so joined with '&' they give the text back.
std::vector<std::string_view> FormMembers(std::string_view text);

// A member split at its first '=': no value when it has none.
struct FormMember {
  std::string_view name;
  std::optional<std::string_view> value;
};
FormMember SplitMember(std::string_view member);

// The decoded members of a form body. The first member of a name wins; a
// trailing '&' (or an empty body) adds none.
std::map<std::string, std::string> ParseForm(std::string_view body);

// Percent-decoding as in a form: "+" is a blank, "%41" is "A"; a bad escape
// is kept as it is.
std::string FormDecode(std::string_view text);

// Follows a chunked body fed in arbitrary pieces, counting its data bytes
// without keeping them.
class ChunkedBody {
 public:
  // Consumes bytes from [p, p + n); returns how many. Fewer than n only when
  // the body has ended (the rest belongs to the next request) or failed.
  size_t Feed(const char* p, size_t n);
  // Data bytes of the current chunk that have not arrived yet; the caller may
  // drop that many bytes straight from the socket and report them to Skip.
  uint64_t pendingData() const { return state_ == State::kData ? left_ : 0; }
  void Skip(uint64_t n);

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  uint64_t dataBytes() const { return data_; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  bool EndLine();  // handles the line collected in line_
  State state_ = State::kSize;
  std::string line_;
  uint64_t left_ = 0;
  uint64_t data_ = 0;
};

}  // namespace standin
