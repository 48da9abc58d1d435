// How a call follows redirects: which statuses it follows, how many, and what
// the next hop sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace velloran::http {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308 are followed; any other status is the answer.
bool is_followed_redirect(int status);

// The absolute URL that a response's Location value names, joined against the
// URL that was asked for as libcurl joins it when it follows a redirect
// itself (spaces and bytes beyond ASCII percent-encoded). None for an empty
// value or one that does not join into a URL: the response is then the
// answer.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location);

// What one hop sends.
struct Hop {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  Headers headers;
};

// Turns `hop` into the one that follows its `status` to `location`, an
// absolute URL:
//   - 301 and 302 turn a POST, and 303 any method but HEAD, into a GET
//     without body and without the headers that describe the body; 307, 308
//     and every other case keep method and body;
//   - when the scheme, host or port changes (or `location` has none to
//     compare), Authorization, Cookie, Proxy-Authorization and every header
//     marked as carrying a secret are dropped.
void follow_redirect(Hop& hop, int status, std::string location);

}  // namespace velloran::http
