/*
 * Keeps the sticky cancel flag and the attached multi handle under one mutex.
 */
#include "http/canceller.hpp"

#include <curl/curl.h>

namespace velloran::http {

void Canceller::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Wakes a blocked curl_multi_poll; with no handle attached, only the flag is set.
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool Canceller::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Canceller::attach(void* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
}

void Canceller::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

}  // namespace velloran::http
