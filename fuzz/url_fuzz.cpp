// The URL parser on any bytes, alone and against a base: it never breaks
// down, what it writes out is ASCII, and a URL written out parses again to
// the same URL (and writes out the same). The IPv4 and IPv6 parsers give the
// same address back from their own writing.
//
// Input: the URL, or the URL, a line break and the base (the parser drops
// line breaks, so the whole input is also tried as one URL). The seeds in
// corpus/url/ are the inputs of the web-platform-tests URL data (see the
// NOTICE there).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace {

using namespace velloran;

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void check_written(const url::Url& url, std::string_view input) {
  const std::string href = url.href();
  if (!is_ascii(href)) fuzz::show("input", input);
  VELLORAN_FUZZ_CHECK(is_ascii(href), "href is ASCII");
  VELLORAN_FUZZ_CHECK(href.starts_with(url.protocol()), "href starts with the scheme");
  const auto again = url::parse(href);
  if (!again || *again != url || again->href() != href) {
    fuzz::show("input", input);
    fuzz::show("href", href);
    if (again) fuzz::show("again", again->href());
  }
  VELLORAN_FUZZ_CHECK(again.has_value(), "href parses again");
  VELLORAN_FUZZ_CHECK(*again == url, "href parses to the same URL");
  VELLORAN_FUZZ_CHECK(again->href() == href, "href is written the same");
}

void check_hosts(std::string_view text) {
  if (const auto v4 = url::parse_ipv4(text)) {
    VELLORAN_FUZZ_CHECK(url::parse_ipv4(url::serialize_ipv4(*v4)) == v4, "IPv4 written and read back");
  }
  if (const auto v6 = url::parse_ipv6(text)) {
    VELLORAN_FUZZ_CHECK(url::parse_ipv6(url::serialize_ipv6(*v6)) == v6, "IPv6 written and read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (const auto url = url::parse(input)) check_written(*url, input);

  const auto line = input.find('\n');
  if (line != std::string_view::npos) {
    const std::string_view relative = input.substr(0, line);
    if (const auto base = url::parse(input.substr(line + 1))) {
      if (const auto joined = url::parse(relative, &*base)) check_written(*joined, input);
    }
  }
  check_hosts(input.substr(0, std::min<std::size_t>(input.size(), 64)));
  return 0;
}
