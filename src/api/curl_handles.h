// Owners for libcurl's handles, so that every way out of a function frees
// them. An easy handle refers to the header list set on it: declare the
// list first, so that the handle goes before it.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace ploz {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

// An easy handle added to a multi handle, taken off again when this goes:
// libcurl wants it off before either handle is cleaned up, so declare it
// after the multi handle's owner.
class CurlAttached {
 public:
  CurlAttached(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~CurlAttached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  CurlAttached(const CurlAttached&) = delete;
  CurlAttached& operator=(const CurlAttached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// Adds a header line to list. When libcurl cannot (out of memory) the
// list stays as it was, and still owned.
inline void AppendHeader(CurlList& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace ploz
