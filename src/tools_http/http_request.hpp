// The general HTTP request of the desktop build: the page's method, URL,
// headers and text body go out as given (no stored credential, no
// redaction), and any status comes back as a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "util/json.hpp"

namespace velloran {

struct HttpResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case name to value
};
OrderedJson to_reply(const HttpResponse& response);

// Response text beyond this many bytes is cut back to a character boundary
// and marked with "…(truncated)".
inline constexpr std::size_t kHttpRequestBodyBytes = 64'000;

// The whole request, from the start of connecting to the end of the body.
inline constexpr std::chrono::milliseconds kHttpRequestTimeout = std::chrono::seconds(60);
// Test seam: a shorter time-out, so that tests need not sit out the real
// one. Nothing else calls it; nullopt restores the real one.
void set_http_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

std::expected<HttpResponse, std::string> http_request(const std::string& url, const std::string& method,
                                                      const TextMap& headers, const std::optional<std::string>& body);

}  // namespace velloran
