// A header field as the HTTP layer sends and returns it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloran::http {

struct Header {
  std::string name;
  std::string value;
  // The value carries a stored secret (a key, a token, a credential): like
  // Authorization and Cookie, the header is not sent on to another origin
  // after a redirect. Every caller that puts a stored secret into a header
  // sets it.
  bool carries_secret = false;

  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Field names compare without regard to ASCII letter case.
bool is_named(const Header& header, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);

}  // namespace velloran::http
