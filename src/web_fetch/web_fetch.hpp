// `web_fetch`: reads one public web page and hands back its text. Every host
// is judged before anything connects: names are resolved here, once per hop,
// and the connection is pinned to the addresses that were judged; redirects
// are followed by hand so that each hop is judged again. One timer covers
// all of it, name resolution included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "web_fetch/name_resolution.hpp"
#include "web_fetch/page_address.hpp"

namespace velloran {

struct WebFetchResult {
  std::uint16_t status = 0;
  std::string final_url;
  std::optional<std::string> content_type;
  std::string body;
  bool truncated = false;
};
OrderedJson to_reply(const WebFetchResult& result);

inline constexpr std::uint64_t kDefaultPageBytes = 1'048'576;
inline constexpr std::uint64_t kSmallestPageBytes = 16'384;
inline constexpr std::uint64_t kLargestPageBytes = 4'194'304;
inline constexpr int kPageRedirects = 5;
inline constexpr std::chrono::milliseconds kWebFetchTimeout = std::chrono::seconds(20);

// maxBytes clamped to 16,384..4,194,304; absent: 1,048,576.
std::uint64_t page_byte_limit(std::optional<std::uint64_t> max_bytes);

// What the reader asks of the world. The command uses the system resolver
// and `is_public_address`; tests resolve names of their own to loopback and
// judge their own server public.
struct PageReaderHooks {
  NameResolver resolve = resolve_with_system;
  // Whether a connection to this address and port may be made.
  std::function<bool(const IpAddress&, std::uint16_t port)> judge = [](const IpAddress& a, std::uint16_t) {
    return is_public_address(a);
  };
  // The one timer over the whole call.
  std::chrono::milliseconds timeout = kWebFetchTimeout;
};

// The media type (before the first ";", trimmed, ASCII lower-cased) is text/*
// or one of the JSON, XML, feed and XHTML types.
bool is_readable_content_type(std::string_view header);

// UTF-8 with each invalid sequence as U+FFFD; when truncated, the U+FFFD at
// the very end (a character cut by the limit) removed.
std::string decode_page_body(std::string_view bytes, bool truncated);

// The whole reading under the hooks' timer; the error is the message.
std::expected<WebFetchResult, std::string> fetch_web_page(const std::string& url, std::uint64_t byte_limit,
                                                          const PageReaderHooks& hooks = {});

// The command: the byte limit, then the reading.
std::expected<WebFetchResult, std::string> web_fetch(const std::string& url, std::optional<std::uint64_t> max_bytes);

}  // namespace velloran
