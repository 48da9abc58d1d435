/*
 * Checks the request syntax helpers: HTTP tokens, header values, visible ASCII, http and https
 * schemes, method upper-casing and the unsupported URL and method messages.
 */
#include "http/request_rules.hpp"

#include <gtest/gtest.h>

namespace velloran::http {
namespace {

using namespace std::string_literals;

TEST(HttpRequestRules, TokensAndFieldValues) {
  for (const std::string& token : {"GET"s, "M-SEARCH"s, "x"s, "!#$%&'*+-.^_`|~09azAZ"s}) {
    EXPECT_TRUE(is_token(token)) << token;
  }
  // Empty strings, spaces, separators, tabs and non-ASCII bytes each make a string no token.
  for (const std::string& not_token : {""s, "GE T"s, "a:b"s, "a\tb"s, "caf\xc3\xa9"s, "(x)"s}) {
    EXPECT_FALSE(is_token(not_token)) << not_token;
  }

  for (const std::string& value : {""s, "a\tb"s, "\x80\xff"s, "x y ~"s}) {
    EXPECT_TRUE(is_valid_header_value(value)) << value;
  }
  // CR, LF, DEL, NUL and other control bytes are refused, while tab and bytes of 0x80 and above
  // pass.
  for (const std::string& value : {"a\r\nX-Injected: 1"s, "a\nb"s, "\x7f"s, "a\0b"s, "\x01"s}) {
    EXPECT_FALSE(is_valid_header_value(value));
  }

  EXPECT_TRUE(is_visible_ascii("a\tb ~"));
  EXPECT_FALSE(is_visible_ascii("\x80"));
  EXPECT_FALSE(is_visible_ascii("\x7f"));
}

TEST(HttpRequestRules, SchemesAndMethods) {
  EXPECT_TRUE(has_http_scheme("http://x"));
  EXPECT_TRUE(has_http_scheme("https://x"));
  // The scheme must be lower case, at the very start, and followed by two slashes.
  for (const char* url : {"HTTP://x", "ftp://x", " http://x", "http:/x", ""}) EXPECT_FALSE(has_http_scheme(url)) << url;

  EXPECT_EQ(upper_case_method("patch"), "PATCH");
  EXPECT_EQ(upper_case_method("m-search"), "M-SEARCH");
  EXPECT_EQ(upper_case_method("get it"), std::nullopt);
  EXPECT_EQ(upper_case_method(""), std::nullopt);

  EXPECT_EQ(unsupported_url("ftp://x"), "Unsupported URL 'ftp://x'.");
  EXPECT_EQ(unsupported_method("get it"), "Unsupported HTTP method 'get it'.");
}

}  // namespace
}  // namespace velloran::http
