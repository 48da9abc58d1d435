/*
 * Sends one HTTP request and turns the response into an HttpResponse, or into an error text when
 * the scheme, the method, the sending or the body read fails. The status is never judged, so a 404
 * or 500 comes back as an ordinary reply. Headers are kept under lower-cased names, and only when
 * their values are visible ASCII. The body is decoded lossily to UTF-8 and cut to
 * kHttpRequestBodyBytes. The time-out lives in one process-wide atomic, which each call reads once
 * while it builds the request.
 */
#include "tools_http/http_request.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "http/client.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// Atomic, so a write from the test seam and a read inside http_request on another thread do not
// race.
std::atomic<std::int64_t> timeout_ms{kHttpRequestTimeout.count()};
// Added after the cut, so a truncated body ends up longer than kHttpRequestBodyBytes by the size
// of this mark.
constexpr std::string_view kTruncatedMark = "\u2026(truncated)";

}  // namespace

// Requests that were already built keep the time-out they loaded; only later calls see the change.
void set_http_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  timeout_ms = timeout.value_or(kHttpRequestTimeout).count();
}

// OrderedJson keeps the keys in this order: status, body, headers. The headers come out sorted by
// lower-cased name, because they sit in a std::map.
OrderedJson to_reply(const HttpResponse& response) {
  OrderedJson reply = OrderedJson::object();
  reply["status"] = response.status;
  reply["body"] = response.body;
  reply["headers"] = OrderedJson(response.headers);
  return reply;
}

std::expected<HttpResponse, std::string> http_request(const std::string& url, const std::string& method,
                                                      const TextMap& headers, const std::optional<std::string>& body) {
  // The scheme is checked before the method, so input with both wrong reports only the URL.
  if (!http::has_http_scheme(url)) return std::unexpected(http::unsupported_url(url));
  auto upper = http::upper_case_method(method);
  if (!upper) return std::unexpected(http::unsupported_method(method));

  http::Request request;
  request.method = std::move(*upper);
  request.url = url;
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  request.body = body;
  request.timeout = std::chrono::milliseconds(timeout_ms.load());

  auto response = http::send(std::move(request));
  if (!response) return std::unexpected(fmt::format("Request failed: {}", response.error().text));

  HttpResponse reply;
  reply.status = response->status();
  for (const auto& header : response->headers()) {
    // insert_or_assign means a repeated header name keeps only its last visible-ASCII value. A
    // header whose value fails the check is dropped without any error.
    if (http::is_visible_ascii(header.value)) reply.headers.insert_or_assign(to_lower_ascii(header.name), header.value);
  }
  // The reply keeps at most kHttpRequestBodyBytes of text, which come from at
  // most that many body bytes (decoding never shrinks text); the few bytes
  // beyond it only tell that there is more, so an endless body costs nothing.
  auto read = response->read_body(kHttpRequestBodyBytes + 4);
  if (!read) return std::unexpected(fmt::format("Could not read the response body: {}", read.error().text));
  reply.body = utf8_lossy(read->bytes);
  // A body of exactly 64,000 bytes of text is kept whole, with no mark. At 64,001 bytes it is cut
  // back to floor_char_boundary's position for 64,000, and then the mark is added.
  if (reply.body.size() > kHttpRequestBodyBytes) {
    reply.body.resize(floor_char_boundary(reply.body, kHttpRequestBodyBytes));
    reply.body += kTruncatedMark;
  }
  return reply;
}

}  // namespace velloran
