/*
 * Unit tests for the auth helpers: rewriting a URL's query for query auth, applying each auth mode
 * to a header map, and building request and collecting response headers. A fixture gives
 * apply_auth one connection id, a fixed set of secrets and a header map that the tests inspect
 * afterwards. Failure cases also check that the map is left unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/request_auth.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

TEST(QueryAuthUrl, RewritesQueryAndKeepsFragment) {
  struct Case {
    std::string url, param, secret, expected;
  };
  // In the first case, the old api_key and the empty piece between "&&" go, and the new pair is
  // appended before "#top". In the second, raw "api key" and "api%20key" match and are removed,
  // while "api+key" stays, because "+" is not read as a space.
  const std::vector<Case> cases = {
      {"https://h/p?x=1&api_key=old&&y#top", "api_key", "s3cr et", "https://h/p?x=1&y&api_key=s3cr%20et#top"},
      {"https://h/p?api key=1&api%20key=2&api+key=3", "api key", "v", "https://h/p?api+key=3&api%20key=v"},
      {"https://h/p#frag", "k", "v", "https://h/p?k=v#frag"},
      {"https://h/p", "k", "v", "https://h/p?k=v"},
      // Escapes already in the secret stay; every other byte but the unreserved is encoded.
      {"https://h/p", "k", "a%2fb c\u00e9~", "https://h/p?k=a%2fb%20c%C3%A9~"},
      {"https://h/p?", "k", "v", "https://h/p?k=v"},
      {"https://h/p?k=1&k", "k", "v", "https://h/p?k=v"},
      // A value that ends in "?" is a piece of its own before the parameter.
      {"https://h/p?x=a?", "k", "v", "https://h/p?x=a?&k=v"},
      // Keys compare exactly: another letter case stays.
      {"https://h/p?K=1", "k", "v", "https://h/p?K=1&k=v"},
      // A "?" inside the fragment is not a query.
      {"https://h/p#a?b", "k", "v", "https://h/p?k=v#a?b"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_query_auth_url(c.url, c.param, c.secret), c.expected) << c.url;
}

class ApplyAuth : public ::testing::Test {
 protected:
  // Always uses connection "conn-1" with the fixture's secrets, and writes into the fixture's
  // headers in place.
  std::expected<AppliedAuth, CommandError> apply(const AuthDto& auth, std::string url = "https://h/p") {
    return apply_auth(headers, auth, "conn-1", secrets, std::move(url));
  }
  RequestHeaders headers{{"x-other", "1"}};
  // "empty" gives a blank password, and "lf" gives a value with a line feed that no header may
  // carry.
  ConnectionSecrets secrets{
      {"token", "tok-value-1"}, {"user", "alice"}, {"empty", ""}, {"accessToken", "at-1"}, {"lf", "bad\nvalue"}};
};

TEST_F(ApplyAuth, SetsTheModesHeader) {
  struct Case {
    AuthDto auth;
    std::string name, value;
  };
  // Header names are trimmed and lower-cased. A prefix is prepended exactly as given, leading
  // blank included. The OAuth2 modes send accessToken as a bearer.
  const std::vector<Case> cases = {
      {AuthBearer{" token "}, "authorization", "Bearer tok-value-1"},
      {AuthBasic{"user", "token"}, "authorization", "Basic " + encode_base64("alice:tok-value-1")},
      // An empty password still sends the user name and the colon.
      {AuthBasic{"user", "empty"}, "authorization", "Basic YWxpY2U6"},
      {AuthHeader{" X-Api-Key ", "token", std::nullopt}, "x-api-key", "tok-value-1"},
      {AuthHeader{"X-Api-Key", "token", "Token "}, "x-api-key", "Token tok-value-1"},
      {AuthHeader{"Authorization", "token", " Raw"}, "authorization", " Rawtok-value-1"},
      {AuthOAuth2ClientCredentials{}, "authorization", "Bearer at-1"},
      {AuthOAuth2Refresh{}, "authorization", "Bearer at-1"},
  };
  for (const Case& c : cases) {
    // Headers are reset before each case with a page Authorization, which the mode's own header
    // must replace.
    headers = {{"x-other", "1"}, {"authorization", "page's own"}};
    auto r = apply(c.auth);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->url, "https://h/p");
    EXPECT_EQ(r->header, c.name);
    // Basic mode's credential as sent is hidden as well.
    const auto derived = c.value.starts_with("Basic ") ? std::optional(c.value.substr(6)) : std::nullopt;
    // Modes other than Basic leave derived_secret empty.
    EXPECT_EQ(r->derived_secret, derived);
    EXPECT_EQ(headers.at(c.name), c.value);
    EXPECT_EQ(headers.at("x-other"), "1");
  }
}

TEST_F(ApplyAuth, NoneAndQueryLeaveHeadersAlone) {
  auto none = apply(AuthNone{}, "https://h/?a=1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->url, "https://h/?a=1");

  secrets["key"] = "a b&c";
  // The parameter name is trimmed, and "a b&c" is encoded to "a%20b%26c" and inserted before "#f".
  // That encoded form is returned as derived_secret.
  auto query = apply(AuthQuery{" api_key ", "key"}, "https://h/?a=1#f");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->url, "https://h/?a=1&api_key=a%20b%26c#f");
  EXPECT_EQ(query->derived_secret, "a%20b%26c");
  EXPECT_FALSE(query->header);
  // Query mode names no header and leaves the header map as it was.
  EXPECT_EQ(headers, (RequestHeaders{{"x-other", "1"}}));
}

TEST_F(ApplyAuth, Failures) {
  struct Case {
    AuthDto auth;
    std::string message;
  };
  // Secret names are trimmed before lookup, so " pw " reports "pw". A blank header or parameter
  // name is refused before any lookup, and AwsSigV4 is refused outright.
  const std::vector<Case> cases = {
      {AuthBearer{"unlisted"}, "Connection \"conn-1\" is missing the secret \"unlisted\"."},
      {AuthBasic{"user", " pw "}, "Connection \"conn-1\" is missing the secret \"pw\"."},
      // The name is checked before the secret is looked up.
      {AuthHeader{"  ", "unlisted", std::nullopt},
       "Connection \"conn-1\" uses header auth but declares no header name."},
      {AuthHeader{"X Api", "token", std::nullopt}, "Invalid header name 'X Api'."},
      {AuthQuery{"\t", "unlisted"}, "Connection \"conn-1\" uses query auth but declares no parameter name."},
      {AuthBearer{"lf"}, "Invalid value for header 'authorization'."},
      {AuthOAuth2Refresh{}, "Connection \"conn-1\" is missing the secret \"accessToken\"."},
      {AuthAwsSigV4{},
       "Connection \"conn-1\" requires AWS SigV4 signing, which this host cannot apply to an HTTP Request step."},
  };
  // Removing accessToken makes the OAuth2 refresh case fail on a missing secret.
  secrets.erase("accessToken");
  for (const Case& c : cases) {
    auto r = apply(c.auth);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), config_error(c.message));
    // Every failed mode leaves the header map exactly as it was.
    EXPECT_EQ(headers, (RequestHeaders{{"x-other", "1"}}));
  }
}

TEST(ApplyAuthWithoutConnection, MissingSecretNamesAnEmptyId) {
  RequestHeaders headers;
  // Runs with no connection id and no secrets, so the message quotes an empty id.
  auto r = apply_auth(headers, AuthBearer{"token"}, "", {}, "https://h/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Connection \"\" is missing the secret \"token\".");
}

TEST(BuildRequestHeaders, TrimsLowerCasesAndDropsAuthorization) {
  // Names are trimmed and lower-cased, every spelling of authorization is dropped, and a blank
  // name is skipped. An empty value is kept, and a tab or the byte 0x80 passes in values.
  auto h = build_request_headers({{" X-Trace ", "a\tb\x80"},
                                  {"AUTHORIZATION", "Bearer page"},
                                  {" authorization", "x"},
                                  {"  ", "skipped"},
                                  {"Accept", ""}});
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(*h, (RequestHeaders{{"x-trace", "a\tb\x80"}, {"accept", ""}}));
}

TEST(BuildRequestHeaders, RefusesBadNamesAndControlBytes) {
  // The message quotes the trimmed name in its original case. A non-ASCII letter in a name also
  // fails.
  EXPECT_EQ(build_request_headers({{" X Trace ", "1"}}).error(), config_error("Invalid header name 'X Trace'."));
  EXPECT_EQ(build_request_headers({{"X-\u00e9", "1"}}).error(), config_error("Invalid header name 'X-\u00e9'."));
  // CR LF, NUL, DEL and 0x1f are refused. The three-argument std::string is needed to keep the NUL
  // inside the value.
  for (const std::string& bad : std::vector<std::string>{"a\r\nInjected: 1", std::string("a\0b", 3), "a\x7f", "\x1f"}) {
    EXPECT_EQ(build_request_headers({{" X-T ", bad}}).error(), config_error("Invalid value for header 'X-T'."));
  }
}

TEST(CollectResponseHeaders, JoinsRepeatsAndSkipsUnsafeValues) {
  // Both Set-Cookie lines are joined under one lower-case name as "a=1, b=2", in arrival order.
  // X-Bin's non-ASCII value is dropped whole, and a tab is allowed. For X-Mixed, only the value
  // holding 0x01 is dropped.
  const http::Headers fields = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"},
                                {"set-cookie", "b=2"}, {"X-Bin", "caf\xc3\xa9"},
                                {"X-Tab", "a\tb"},     {"X-Mixed", "ok"},
                                {"X-Mixed", "bad\x01"}};
  EXPECT_EQ(collect_response_headers(fields),
            (TextMap{
                {"set-cookie", "a=1, b=2"}, {"content-type", "text/plain"}, {"x-tab", "a\tb"}, {"x-mixed", "ok"}}));
}

}  // namespace
}  // namespace velloran
