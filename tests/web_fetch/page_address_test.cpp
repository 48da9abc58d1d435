#include "web_fetch/page_address.hpp"

#include <string>

#include <gtest/gtest.h>

#include "web_fetch/web_fetch.hpp"

namespace velloran {
namespace {

bool public_text(const std::string& text) {
  auto address = IpAddress::parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address && is_public_address(*address);
}

TEST(PublicAddress, RefusesEveryLocalPrivateAndSpecialRange) {
  // Each range at its first and last address, and the public neighbours
  // just outside it.
  // clang-format off
  const char* const not_public[] = {
      "0.0.0.0", "0.255.255.255",            // this network
      "10.0.0.0", "10.255.255.255",          // private
      "100.64.0.0", "100.127.255.255",       // shared address space
      "127.0.0.1", "127.255.255.255",        // loopback
      "169.254.0.0", "169.254.255.255",      // link-local
      "172.16.0.0", "172.31.255.255",        // private
      "192.0.0.0", "192.0.0.255",            // protocol assignments
      "192.0.2.0", "192.0.2.255",            // documentation
      "198.51.100.0", "198.51.100.255",      // documentation
      "203.0.113.0", "203.0.113.255",        // documentation
      "192.168.0.0", "192.168.255.255",      // private
      "198.18.0.0", "198.19.255.255",        // benchmarking
      "224.0.0.0", "239.255.255.255",        // multicast
      "240.0.0.0", "255.255.255.255",        // reserved and broadcast
      "::", "::1",                           // unspecified, loopback
      "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:c0a8:1",  // IPv4-mapped
      "fe80::", "febf:ffff::1",              // link-local
      "fc00::", "fdff:ffff::1",              // unique local
      "ff00::", "ff02::1",                   // multicast
      "2001:db8::", "2001:db8:ffff::1",      // documentation
      // IPv4 carried in other IPv6 forms is judged as IPv4.
      "::127.0.0.1", "::10.0.0.1", "::0.0.0.2",             // IPv4-compatible
      "64:ff9b::127.0.0.1", "64:ff9b::a00:1", "64:ff9b::c0a8:101",  // NAT64
      "64:ff9b:1::", "64:ff9b:1::8.8.8.8", "64:ff9b:1:ffff::1",     // local NAT64, always
      "2002:7f00:1::", "2002:a00:1::1", "2002:c0a8:101::",          // 6to4
  };
  for (const char* text : not_public) EXPECT_FALSE(public_text(text)) << text;

  const char* const public_addresses[] = {
      "1.1.1.1", "8.8.8.8", "9.255.255.255", "11.0.0.0", "100.63.255.255", "100.128.0.0", "126.255.255.255",
      "128.0.0.0", "169.253.255.255", "169.255.0.0", "172.15.255.255", "172.32.0.0", "192.0.1.0", "192.0.3.0",
      "192.167.255.255", "192.169.0.0", "198.17.255.255", "198.20.0.0", "198.51.99.255", "198.51.101.0",
      "203.0.112.255", "203.0.114.0", "223.255.255.255",
      "2606:4700::1111", "2001:4860:4860::8888", "fec0::1", "fe7f::1", "fbff::1", "feff::", "2001:db9::",
      "::ffff:8.8.8.8", "::8.8.8.8", "64:ff9b::8.8.8.8", "64:ff9b:2::1", "2002:808:808::", "2003::1",
  };
  for (const char* text : public_addresses) EXPECT_TRUE(public_text(text)) << text;
  // clang-format on
}

TEST(PublicAddress, AlternateIpv4SpellingsInUrlsComeOutDottedAndAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://127.0.0.1./", "127.0.0.1"},
      {"http://0x0a.0x1.0x2.3/", "10.1.2.3"},
      {"http://012.1.2.3/", "10.1.2.3"},
      {"http://167772161/", "10.0.0.1"},
      {"http://0xA9FE0101/", "169.254.1.1"},
      {"http://192.168.257/", "192.168.1.1"},
      {"http://0/", "0.0.0.0"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "127.0.0.1"},  // full-width digits
  };
  for (const auto& [text, host] : cases) {
    auto url = validate_page_url(text);
    ASSERT_TRUE(url) << text << ": " << url.error();
    EXPECT_EQ(url->hostname(), host) << text;
    auto address = IpAddress::parse(url->hostname());
    ASSERT_TRUE(address) << text;
    EXPECT_FALSE(is_public_address(*address)) << text;
  }
}

TEST(LocalHostName, RefusesTheLoopbackNameAndLocalSuffixesOnly) {
  for (const char* name : {"localhost", "LocalHost", "localhost.", "a.localhost", "deep.a.LOCALHOST", "printer.local",
                           "printer.local.", "Box.LOCAL", "svc.internal", "a.b.INTERNAL", "x.localhost."}) {
    EXPECT_TRUE(is_local_host_name(name)) << name;
  }
  for (const char* name : {"local", "internal", "localhost.com", "mylocalhost", "example.com", "notlocal",
                           "internal.example", "x.locals", "page.test"}) {
    EXPECT_FALSE(is_local_host_name(name)) << name;
  }
}

TEST(PageUrl, StripsEveryBracketAtTheEnds) {
  EXPECT_EQ(strip_host_brackets("[::1]"), "::1");
  EXPECT_EQ(strip_host_brackets("[[::1]]]"), "::1");
  EXPECT_EQ(strip_host_brackets("example.com"), "example.com");
  EXPECT_EQ(strip_host_brackets("[]"), "");
}

TEST(PageUrl, AcceptsHttpAndHttpsAndGivesEachRefusalItsMessage) {
  auto ok = validate_page_url(" \t https://Example.COM \n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->href(), "https://example.com/");

  const std::pair<std::string, std::string> refused[] = {
      {"ftp://example.com/file", "Only http and https pages can be read, not ftp."},
      {"file:///etc/passwd", "Only http and https pages can be read, not file."},
      {"javascript:alert(1)", "Only http and https pages can be read, not javascript."},
      {"http://user:secret@example.com/", "URLs with embedded credentials are not allowed."},
      {"http://user@example.com/", "URLs with embedded credentials are not allowed."},
      {"http://:secret@example.com/", "URLs with embedded credentials are not allowed."},
      {" not a url ", "' not a url ' is not a valid URL."},
      {"http://[fe80::1%25eth0]/", "'http://[fe80::1%25eth0]/' is not a valid URL."},
      {"http://[fe80::1%eth0]/", "'http://[fe80::1%eth0]/' is not a valid URL."},
      {std::string("http://exa\0mple.com/", 20), std::string("'http://exa\0mple.com/' is not a valid URL.", 42)},
      {"http://exa\xFFmple.com/", "'http://exa\xFFmple.com/' is not a valid URL."},
      {"http://999.1.1.1/", "'http://999.1.1.1/' is not a valid URL."},
      {"http:///", "'http:///' is not a valid URL."},
  };
  for (const auto& [text, message] : refused) {
    auto r = validate_page_url(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(PageUrl, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  auto r = validate_page_url("http://example.com/a\xFF\xC3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pathname(), "/a%EF%BF%BD%EF%BF%BD");
  auto nul = validate_page_url(std::string("http://example.com/a\0b", 22));
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_EQ(nul->pathname(), "/a%00b");
}

TEST(PageBytes, ClampsTheLimit) {
  EXPECT_EQ(page_byte_limit(std::nullopt), 1'048'576U);
  EXPECT_EQ(page_byte_limit(0), 16'384U);
  EXPECT_EQ(page_byte_limit(16'383), 16'384U);
  EXPECT_EQ(page_byte_limit(20'000), 20'000U);
  EXPECT_EQ(page_byte_limit(10'000'000), 4'194'304U);
  EXPECT_EQ(page_byte_limit(UINT64_MAX), 4'194'304U);
}

TEST(PageBytes, ReadableTypesAndBodyDecoding) {
  for (const char* type : {"text/html", "TEXT/HTML; charset=ISO-8859-1", " text/plain ", "text/markdown",
                           "application/json", "Application/JSON;x=y", "application/xml", "application/ld+json",
                           "application/rss+xml", "application/atom+xml", "application/xhtml+xml"}) {
    EXPECT_TRUE(is_readable_content_type(type)) << type;
  }
  for (const char* type : {"application/pdf", "image/png", "application/jsonx", "application/octet-stream", "",
                           "texts/html", ";text/html"}) {
    EXPECT_FALSE(is_readable_content_type(type)) << type;
  }
  EXPECT_EQ(decode_page_body("a\xFF"
                             "b",
                             false),
            "a\uFFFD"
            "b");
  EXPECT_EQ(decode_page_body("ab\xC3", true), "ab");
  EXPECT_EQ(decode_page_body("ab\xE2\x82", true), "ab");
  EXPECT_EQ(decode_page_body("ab\xC3", false), "ab\uFFFD");
  EXPECT_EQ(decode_page_body("a\xFF\xFF", true), "a");
}

}  // namespace
}  // namespace velloran
