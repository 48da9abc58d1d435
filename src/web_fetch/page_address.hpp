// Which pages the page reader may read: the address rules (http and https
// only, no credentials) and the host rules (public addresses only, no local
// names).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace velloran {

// An IPv4 or IPv6 address.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four

  // Dotted IPv4 ("192.0.2.1") or IPv6 text ("2001:db8::1"), nothing else.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint32_t address);
  std::string text() const;
  std::uint32_t v4_value() const;  // IPv4 only

  bool operator==(const IpAddress&) const = default;
};

// False for addresses that reach this machine, a private or local network,
// or no one (documentation, benchmarking, multicast, reserved). An IPv6
// address that carries an IPv4 address (mapped ::ffff:0:0/96, compatible
// ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by that IPv4
// address; the local NAT64 prefix 64:ff9b:1::/48 is never public.
bool is_public_address(const IpAddress& address);

// The loopback name and its subdomains, and names under ".local" or
// ".internal" (in any letter case, with or without a final dot).
bool is_local_host_name(std::string_view name);

// The longest host name that can be looked up: 253 characters (a final dot
// not counted), the most that fits a DNS query.
inline constexpr std::size_t kMaxHostNameChars = 253;
// Why a name (an ASCII domain, as the URL parser writes it) is no host name
// that can be looked up and then reached with the connection pinned to the
// answer: too long, or holding characters beside letters, digits, "-", "_"
// and "." (the HTTP client refuses most others in a URL's host). None when
// it is one.
std::optional<std::string> host_name_refusal(std::string_view name);

// Every leading "[" and every trailing "]" removed.
std::string_view strip_host_brackets(std::string_view host);

// The page address: trimmed, parsed by the URL Standard, http or https,
// without user name or password. The error is the message for the caller.
std::expected<url::Url, std::string> validate_page_url(std::string_view text);

// "{host} is a local or private address; only public web pages can be read."
std::string not_public_message(std::string_view host);

}  // namespace velloran
