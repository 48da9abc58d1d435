/*
 * Implements the URL Standard's host parser and the serialisers that give each Host its text.
 * parse_host sends bracketed input to parse_ipv6. With is_opaque it sends the input to the
 * forbidden-character check and C0 percent-encoding. Everything else is percent-decoded, put
 * through domain_to_ascii and, when the last label looks numeric, through parse_ipv4.
 * domain_to_ascii lower-cases plain ASCII itself. Other input goes to one process-wide ICU UTS 46
 * converter, and the result is kept only when ICU reports no error outside kIgnoredIdnaErrors.
 */
#include "url/host.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <unicode/uidna.h>

#include "url/percent_encode.hpp"

namespace velloran::url {
namespace {

// The length is given explicitly because the literal starts with a NUL byte, and a view built from
// a C string would stop there. These 17 characters make a host invalid only in the opaque path.
constexpr PercentEncodeSet kForbiddenHost = PercentEncodeSet().with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
// The domain set is the host set plus "%" and the listed bytes. It is checked on the ASCII result
// of both the fast path and the ICU path.
constexpr PercentEncodeSet kForbiddenDomain = kForbiddenHost.with("%").with(
    std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                     "\x1A\x1B\x1C\x1D\x1E\x1F\x7F"));

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only: bytes outside A-Z, UTF-8 bytes included, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The errors that the URL Standard's domain to ASCII does not check when it
// is not strict: the hyphen rules and the DNS lengths.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Lets the unique_ptr below hand the converter back to uidna_close when the static is destroyed at
// exit.
struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One converter for the process: ICU's UTS 46 object is immutable once
// opened and safe to use from many threads at once.
const UIDNA* uts46() {
  // A function-local static is initialised once, and that first initialisation is thread-safe
  // under C++ rules. If opening fails, it holds null, and every later non-plain domain is then
  // rejected in domain_to_ascii.
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &error);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(error) ? opened : nullptr);
  }();
  return idna.get();
}

// ASCII only, and no label that starts with "xn--": the mapping is then
// ASCII lower-casing, without asking ICU.
bool is_plain_ascii_domain(std::string_view domain) {
  // label_start is true at index 0 and right after each ".". The "xn" part is matched without
  // regard to case, so "a.XN--b" still goes to ICU, which checks the Punycode.
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return false;
    if (label_start && i + 4 <= domain.size() && lower(domain[i]) == 'x' && lower(domain[i + 1]) == 'n' &&
        domain[i + 2] == '-' && domain[i + 3] == '-') {
      return false;
    }
    label_start = c == '.';
  }
  return true;
}

// One IPv4 part: decimal, "0" and octal, or "0x" and hexadecimal. Values
// beyond 32 bits are kept as "too large" rather than exactly.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone and "0" alone both give 0, because of the empty check below and the size-2 test.
  // "08" is read as octal, and its digit 8 then fails the radix check.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  // Clamping at 2^40 keeps value * radix + digit far below 2^64. Every clamped value is still
  // above 2^32, so parse_ipv4 rejects it.
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kTooLarge);
  }
  return value;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (kForbiddenHost.contains(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // An opaque host keeps its case, and "%" is allowed here, so existing escapes pass through
  // unchanged.
  return Host{HostKind::opaque, percent_encode(input, kC0ControlSet)};
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // The plain-ASCII fast path gives the same answer that UTS 46 mapping would give: it lower-cases
  // and nothing else.
  if (is_plain_ascii_domain(domain)) {
    result.resize(domain.size());
    std::ranges::transform(domain, result.begin(), lower);
  } else {
    const UIDNA* idna = uts46();
    // The size limit keeps domain.size() * 2 and the int32 casts for ICU within range.
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
    // The buffer starts at twice the input size, and at least 64 bytes, so most domains convert in
    // one call.
    result.resize(std::max<std::size_t>(domain.size() * 2, 64));
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const std::int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                    result.data(), static_cast<std::int32_t>(result.size()), &info,
                                                    &error);
      // On the first overflow, ICU returns the length it needs, and the call is made once more. A
      // second overflow fails through the U_FAILURE check below.
      if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(n));
        continue;
      }
      // Any error bit outside kIgnoredIdnaErrors rejects the domain, for example a CheckBidi or
      // CheckJoiners failure.
      if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
      result.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  // Empty output is rejected, and that includes an empty input on the fast path.
  if (result.empty()) return std::nullopt;
  // This check runs after both paths, so the fast path still rejects "a b" or "a%b".
  for (char c : result) {
    if (kForbiddenDomain.contains(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

bool ends_in_a_number(std::string_view domain) {
  // Only one trailing dot is dropped: "1.2.3.4." is judged by "4". A lone "." is not a number.
  if (domain.ends_with('.')) {
    domain.remove_suffix(1);
    if (domain.empty()) return false;
  }
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  // A last label of only digits counts as a number whatever its size, so "example.999" goes to
  // parse_ipv4 and fails there. It does not pass as a domain.
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  // Hexadecimal labels such as "0x1f" or "0x" count too. An empty last label, as in "a..", gives
  // nullopt and therefore false.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  // One trailing dot is ignored, unless the input is that dot alone.
  if (input.ends_with('.') && input.size() > 1) input.remove_suffix(1);
  for (;;) {
    const auto dot = input.find('.');
    const std::string_view part = input.substr(0, dot);
    // A fifth part fails the whole address.
    if (count == 4) return std::nullopt;
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part fills the bytes the earlier parts left free: with one part it must be below
  // 2^32, with four parts below 2^8. For "192.168.1" the last part, 1, is below 2^16, and the
  // address is 0xC0A80001.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  // compress records the piece index where "::" stood. The pieces after it are moved to the end at
  // the close of the parse.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  auto hex = [](int c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };

  // A leading ":" must be the start of "::". Piece 0 is then left as zero, and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A ":" at the start of a piece means the separator before it was also a ":", which makes a
    // "::". A second "::" fails.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth digit is caught by the delimiter check further
    // down.
    while (length < 4 && hex(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex(at(p)));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail rewinds over the hex digits to read them again as decimal. It needs
    // two free pieces, so piece must be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ":" is rejected.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", parsing leaves [1,2,0,…], compress 1 and piece 2. The single swap then moves the
    // 2 to index 7, giving [1,0,0,0,0,0,0,2].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  out.reserve(15);
  // The most significant byte is written first, as decimal with no leading zeros.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of zero pieces, if it is longer than one.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // After "::" is written, the rest of the zero run is skipped until the first non-zero piece.
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      // At index 0 nothing has written a ":" yet, so both are needed. Elsewhere the previous piece
      // already ended with ":". For example [1,0,0,0,0,0,0,1] gives "1::1", and [1,0,…,0] gives
      // "1::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 15U;
      // Leading zero digits are dropped, but a zero piece still writes "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    // The text between the brackets goes to parse_ipv6. The stored form is put back inside
    // brackets.
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-decoding happens only when a "%" is present. The decoded bytes then go to
  // domain_to_ascii, which reads them as UTF-8.
  const std::string domain = input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // The number check runs on the ASCII result, so the IPv4 test sees the domain after UTS 46
  // mapping.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace velloran::url
