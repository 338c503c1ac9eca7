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

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// Adds a header line to list. When libcurl cannot (out of memory) the
// list stays as it was, and still owned.
inline void AppendHeader(CurlList& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace ploz
