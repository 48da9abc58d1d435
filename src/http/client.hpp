// The HTTP client layer: every outgoing HTTP request of the back end goes
// through `send`. It stands on libcurl with OpenSSL and the system's CA store.
//
// Each call builds a fresh client: no connection is pooled or reused between
// calls. The defaults are the back end's conventions:
//   - redirects followed from the head alone (the redirect's body is never
//     waited for), at most 10 (301, 302 and 303 turn a POST, and 303
//     any method but HEAD, into a GET without body; 307 and 308 keep method
//     and body; Authorization, Cookie, Proxy-Authorization and every header
//     marked as carrying a secret are dropped when the scheme, host or port
//     changes);
//   - "Accept: */*" added only when the request has no Accept header;
//   - no User-Agent, no Accept-Encoding and no decompression of our own, and
//     no Content-Type or Expect header that the caller did not give;
//   - no time-out unless the request sets one (libcurl still gives up on a
//     connection attempt after its built-in 300 seconds): a limit on the
//     whole exchange, on silence, or both;
//   - http and https only, also for redirect targets; proxies from the
//     environment (http_proxy, https_proxy, ALL_PROXY, no_proxy) unless
//     `direct`, and never for a hop to the local machine (localhost or a
//     loopback address);
//   - TLS verified against the roots OpenSSL trusts (SSL_CERT_FILE, else the
//     system's bundle).
//
// Header names and values are checked before anything is sent, so that a
// value holding CR or LF can never add a header of its own. Failure texts are
// libcurl's descriptions and never contain the request URL (which may carry a
// key). Over HTTP/2 the Authorization value is sent never-indexed, kept out of
// the header compression tables (nghttp2 does so for that header).
//
// Every call blocks its thread while it waits on the network; a `Canceller`
// stops it from any other thread at any moment: the wait is woken at once,
// also while the server sends nothing.
//
//     http::Request req("POST", url);
//     req.headers = {{"Content-Type", "application/json"}};
//     req.body = text;
//     auto response = http::send(std::move(req));        // waits for the head
//     if (!response) return fail(response.error().text);
//     while (auto chunk = response->next_chunk()) {      // then piece by piece
//       if (!*chunk) break;                              // end of the body
//       use(**chunk);
//     }
#pragma once

#include <expected>

#include "http/canceller.hpp"
#include "http/failure.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "http/request_rules.hpp"
#include "http/response.hpp"

namespace velloran::http {

// Sends the request and waits for the head of the final response. Any status
// is a response; a failure means no usable response arrived.
std::expected<Response, Failure> send(Request request);

}  // namespace velloran::http
