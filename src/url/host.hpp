// Hosts of URLs: the host parser of the URL Standard (domains through UTS 46,
// IPv4 in every number form, IPv6, opaque hosts of other schemes) and their
// serialisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::url {

enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

using Ipv6Address = std::array<std::uint16_t, 8>;

struct Host {
  HostKind kind = HostKind::empty;
  // Serialised: the ASCII domain, dotted IPv4, IPv6 in brackets, the encoded
  // opaque host, or "" for the empty host.
  std::string text;

  bool operator==(const Host&) const = default;
};

// The host parser. `is_opaque` is true for hosts of non-special schemes.
// None: the input is not a valid host.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII, not strict: UTS 46 with nontransitional processing,
// CheckBidi and CheckJoiners, without the hyphen and DNS length checks.
// The input is UTF-8 (ill-formed sequences count as U+FFFD).
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Whether a domain's last label is a number, which makes it an IPv4 host.
bool ends_in_a_number(std::string_view domain);

// The IPv4 parser: one to four parts, each decimal, octal ("0" prefix) or
// hexadecimal ("0x" prefix), the last filling the remaining bytes.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
// The IPv6 parser (the text between the brackets).
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hexadecimal, the first longest run of two or more zero pieces
// written as "::"; without brackets.
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace velloran::url
