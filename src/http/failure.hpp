// Why a call produced no usable response.
#pragma once

#include <string>
#include <vector>

namespace velloran::http {

enum class FailureKind {
  timed_out,  // the request's time-out or idle time-out ran out
  // Could not establish the connection (the request was never sent):
  resolve,    //   name resolution
  tls,        //   TLS handshake or certificate
  connect,    //   anything else (refused, unreachable, proxy, refused by the guard)
  cancelled,  // stopped through the Canceller
  setup,      // the client itself could not be made (nothing was sent)
  other,      // a bad request or URL, too many redirects, a broken or malformed exchange
};

struct Failure {
  FailureKind kind = FailureKind::other;
  // The client's description, without the request URL.
  std::string text;
  // The chain of causes from `text` outward (libcurl's general description
  // of the error, then the operating system's); may be empty.
  std::vector<std::string> causes;

  bool timed_out() const { return kind == FailureKind::timed_out; }
  // Establishing the connection failed: name resolution, TLS or connect.
  bool could_not_connect() const;
};

}  // namespace velloran::http
