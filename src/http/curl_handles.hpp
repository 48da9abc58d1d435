// Owning holders for libcurl's handles, so that every way out of a function
// releases what it made. Internal to the HTTP layer.
#pragma once

#include <memory>
#include <string>

#include <curl/curl.h>

namespace velloran::http {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// An easy handle must leave its multi handle before it is cleaned up; the
// holder of both does that first.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;

// A string list, such as the headers or the pinned resolutions of a transfer.
class CurlList {
 public:
  // An item libcurl cannot copy is left out; the list stays as it was.
  void append(const std::string& item) {
    if (curl_slist* l = curl_slist_append(list_.get(), item.c_str())) {
      (void)list_.release();  // `l` is the same list, grown
      list_.reset(l);
    }
  }
  curl_slist* get() const { return list_.get(); }
  bool empty() const { return list_ == nullptr; }
  void reset() { list_.reset(); }

 private:
  std::unique_ptr<curl_slist, CurlListCleanup> list_;
};

}  // namespace velloran::http
