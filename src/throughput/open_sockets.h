// The sockets libcurl has open for one transfer, for the streams that move a
// body on the socket themselves. libcurl names the socket of a transfer only
// after the transfer ended; while connecting it may try more than one
// address, but closes the losers before the request goes out.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <vector>

namespace ploz {

class WireTally;

class OpenSockets {
 public:
  // Hooks the socket callbacks of easy to this record, which must outlive
  // the handle (libcurl closes sockets up to curl_easy_cleanup). A socket
  // about to close is reported to tally first, so that the connection it
  // follows keeps its final count.
  void Attach(CURL* easy, WireTally* tally = nullptr);
  // The transfer's socket while exactly one is open.
  std::optional<curl_socket_t> Only() const;

 private:
  static int Opened(void* self, curl_socket_t fd, curlsocktype);
  static int Close(void* self, curl_socket_t fd);
  std::vector<curl_socket_t> fds_;
  WireTally* tally_ = nullptr;
};

}  // namespace ploz
