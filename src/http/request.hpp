// What a call of `send` sends, and how: method, URL, headers and body, its
// time limits, redirects, and where it may connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/canceller.hpp"
#include "http/header.hpp"

namespace velloran::http {

// Resolution of `host` (as the URL writes it) at `port` pinned to the given
// numeric addresses, tried in order; the resolver is never asked for it. A
// host of more than 255 characters cannot be pinned: the call then fails
// (FailureKind::setup) before anything is looked up or sent.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// A numeric address (IPv4 or IPv6 text) with a port.
struct PeerAddress {
  std::string address;
  std::uint16_t port = 0;
};

struct Request {
  Request() = default;
  Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

  std::string method = "GET";  // any token; sent as given (callers upper-case it)
  std::string url;
  Headers headers;                  // sent in this order; an empty value is sent empty
  std::optional<std::string> body;  // bytes, sent as given

  // The whole exchange, from the start of connecting (redirect hops
  // included) to the end of the body. None: no time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // How long the exchange may wait without a byte arriving: while it
  // connects, waits for the head, and between two pieces of the body. Time
  // the caller spends between two reads does not count. None: no limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // False: a 3xx response is returned as it is, for callers that judge each
  // hop themselves.
  bool follow_redirects = true;
  std::vector<PinnedHost> pinned_hosts;
  // When set, a socket to any other address is refused before it opens (the
  // call then fails with FailureKind::connect): a guard behind the pinning
  // that also covers hosts written as addresses.
  std::optional<std::vector<PeerAddress>> allowed_peers;
  // Connect directly, ignoring proxy settings of the environment.
  bool direct = false;
  std::shared_ptr<Canceller> canceller;
};

}  // namespace velloran::http
