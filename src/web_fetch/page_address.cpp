/*
 * Decides which hosts and page URLs the reader may reach. IPv4 addresses are tested as 32-bit
 * numbers against a table of non-public prefixes, and IPv6 addresses byte by byte; IPv6 forms that
 * embed an IPv4 address are handed back to the IPv4 test. IpAddress converts to and from text
 * through inet_pton and inet_ntop. Host names are refused for local suffixes, excess length or
 * unusual characters, and URLs for a scheme other than http or https or for embedded credentials.
 */
#include "web_fetch/page_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// `address` in prefix/length.
bool in_v4(std::uint32_t address, std::uint32_t prefix, int length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (address & mask) == (prefix & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

bool is_public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t prefix;
    int length;
  };
  static constexpr Range kNotPublic[] = {
      {v4(0, 0, 0, 0), 8},        // this network
      {v4(10, 0, 0, 0), 8},       // private
      {v4(100, 64, 0, 0), 10},    // shared address space
      {v4(127, 0, 0, 0), 8},      // loopback
      {v4(169, 254, 0, 0), 16},   // link-local
      {v4(172, 16, 0, 0), 12},    // private
      {v4(192, 0, 0, 0), 24},     // protocol assignments
      {v4(192, 0, 2, 0), 24},     // documentation
      {v4(192, 168, 0, 0), 16},   // private
      {v4(198, 18, 0, 0), 15},    // benchmarking
      {v4(198, 51, 100, 0), 24},  // documentation
      {v4(203, 0, 113, 0), 24},   // documentation
      {v4(224, 0, 0, 0), 4},      // multicast
      {v4(240, 0, 0, 0), 4},      // reserved, broadcast included
  };
  // An address is public only when it falls in none of the ranges.
  return std::ranges::none_of(kNotPublic, [&](const Range& r) { return in_v4(a, r.prefix, r.length); });
}

// The first `bits` bits of `address` (a multiple of 8 or not) equal those of
// `prefix`.
bool in_v6(const std::array<std::uint8_t, 16>& address, std::initializer_list<std::uint8_t> prefix, int bits) {
  // A short prefix list is padded with zeros to 16 bytes, so {} stands for all zeros.
  std::array<std::uint8_t, 16> p{};
  std::ranges::copy(prefix, p.begin());
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (address[static_cast<std::size_t>(i)] != p[static_cast<std::size_t>(i)]) return false;
  }
  if (bits == 0) return true;
  // For a partial byte such as bits 10 for fe80::/10, the first byte is compared whole and the
  // second under mask 0xC0, so fe80 through febf match.
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return (address[static_cast<std::size_t>(i)] & mask) == (p[static_cast<std::size_t>(i)] & mask);
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, std::size_t i) {
  return v4(b[i], b[i + 1], b[i + 2], b[i + 3]);
}

bool is_public_v6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::array<std::uint8_t, 16> kUnspecified{};
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kUnspecified || b == kLoopback) return false;
  // Forms that carry an IPv4 address reach that address: judge it.
  // clang-format off
  if (in_v6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return is_public_v4(v4_at(b, 12));  // mapped
  if (in_v6(b, {}, 96)) return is_public_v4(v4_at(b, 12));                                        // compatible
  if (in_v6(b, {0x00, 0x64, 0xFF, 0x9B}, 96)) return is_public_v4(v4_at(b, 12));                  // NAT64
  if (in_v6(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return false;                           // local NAT64
  // A 6to4 address carries its IPv4 address in bytes 2 to 5: 2002:c000:0201:: carries 192.0.2.1.
  if (in_v6(b, {0x20, 0x02}, 16)) return is_public_v4(v4_at(b, 2));                               // 6to4
  // Only the top seven bits are compared for fc00::/7, so first bytes fc and fd both count as
  // unique local.
  return !in_v6(b, {0xFE, 0x80}, 10)          // link-local
         && !in_v6(b, {0xFC}, 7)              // unique local
         && !in_v6(b, {0xFF}, 8)              // multicast
         && !in_v6(b, {0x20, 0x01, 0x0D, 0xB8}, 32);  // documentation
  // clang-format on
}

constexpr std::string_view kLoopbackName = "localhost";

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Text longer than INET6_ADDRSTRLEN cannot be an address, and checking first bounds the copy
  // made for the C string that inet_pton needs.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);
  IpAddress out;
  // The IPv4 form is tried first; text such as "::1" fails it and is read as IPv6.
  if (inet_pton(AF_INET, z.c_str(), out.bytes.data()) == 1) {
    out.family = Family::v4;
    return out;
  }
  if (inet_pton(AF_INET6, z.c_str(), out.bytes.data()) == 1) {
    out.family = Family::v6;
    return out;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint32_t address) {
  IpAddress out;
  out.bytes[0] = static_cast<std::uint8_t>(address >> 24);
  out.bytes[1] = static_cast<std::uint8_t>(address >> 16);
  out.bytes[2] = static_cast<std::uint8_t>(address >> 8);
  out.bytes[3] = static_cast<std::uint8_t>(address);
  return out;
}

std::uint32_t IpAddress::v4_value() const { return v4_at(bytes, 0); }

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  // If inet_ntop fails, the zeroed buffer yields an empty string.
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_public_address(const IpAddress& address) {
  return address.family == IpAddress::Family::v4 ? is_public_v4(address.v4_value()) : is_public_v6(address.bytes);
}

bool is_local_host_name(std::string_view name) {
  std::string lower = to_lower_ascii(name);
  // "page.local." names the same host as "page.local".
  if (lower.ends_with('.')) lower.pop_back();
  return lower == kLoopbackName || lower.ends_with(fmt::format(".{}", kLoopbackName)) || lower.ends_with(".local") ||
         lower.ends_with(".internal");
}

std::optional<std::string> host_name_refusal(std::string_view name) {
  // Only the length check ignores a final dot. The character test below still sees it and passes,
  // since '.' is allowed, so 253 characters plus a dot are accepted.
  const std::string_view labels = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  if (labels.size() > kMaxHostNameChars) {
    return fmt::format("{} is too long for a host name: a name has at most {} characters.", quoted_value(name),
                       kMaxHostNameChars);
  }
  const bool plain = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  if (!plain) {
    return fmt::format("{} is not a host name that can be looked up: only letters, digits, '-', '_' and '.' make one.",
                       quoted_value(name));
  }
  return std::nullopt;
}

// Brackets are removed however many there are, on each side independently.
std::string_view strip_host_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

std::expected<url::Url, std::string> validate_page_url(std::string_view text) {
  auto parsed = url::parse(trim_white_space(text));
  // The message quotes the text as given, before trimming.
  if (!parsed) return std::unexpected(fmt::format("'{}' is not a valid URL.", quoted_value(text)));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(fmt::format("Only http and https pages can be read, not {}.",
                                       quoted_value(parsed->scheme())));
  }
  if (!parsed->username().empty() || !parsed->password().empty()) {
    return std::unexpected(std::string("URLs with embedded credentials are not allowed."));
  }
  return std::move(*parsed);
}

std::string not_public_message(std::string_view host) {
  return fmt::format("{} is a local or private address; only public web pages can be read.", quoted_value(host));
}

}  // namespace velloran
