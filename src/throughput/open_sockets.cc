/*
 * Keeps a list of the sockets libcurl has open on one handle, fed by its socket callbacks, so the
 * transfer's socket can be found while it runs.
 */
#include "throughput/open_sockets.h"

#include <unistd.h>

#include <algorithm>

#include "throughput/wire_tally.h"

namespace ploz {

void OpenSockets::Attach(CURL* easy, WireTally* tally) {
  tally_ = tally;
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, Opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, Close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

std::optional<curl_socket_t> OpenSockets::Only() const {
  if (fds_.size() != 1) return std::nullopt;
  return fds_.front();
}

int OpenSockets::Opened(void* self, curl_socket_t fd, curlsocktype) {
  static_cast<OpenSockets*>(self)->fds_.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OpenSockets::Close(void* self, curl_socket_t fd) {
  auto* sockets = static_cast<OpenSockets*>(self);
  std::erase(sockets->fds_, fd);
  if (sockets->tally_) sockets->tally_->Closing(fd);
  // With this callback set, libcurl leaves the closing to it; without this call the descriptor
  // would leak.
  return close(fd);
}

}  // namespace ploz
