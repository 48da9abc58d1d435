// Stops a call of `send` from another thread at any moment.
#pragma once

#include <mutex>

namespace velloran::http {

// Share it between the caller of `send` and whoever may cancel; one canceller
// serves one call.
class Canceller {
 public:
  // Sticky and idempotent; callable from any thread, before, during or after
  // the call. The call (or its next read) fails with FailureKind::cancelled.
  void cancel();
  bool cancelled() const;

 private:
  friend class Exchange;
  void attach(void* multi);
  void detach();

  mutable std::mutex mutex_;
  void* multi_ = nullptr;  // the waiting call's multi handle, woken on cancel
  bool cancelled_ = false;
};

}  // namespace velloran::http
