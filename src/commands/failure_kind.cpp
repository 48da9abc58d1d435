/*
 * Classifies a failure by searching its text for keywords. failure_detail builds the one
 * lower-cased string to search, then names_timeout, connect_phase_kind and later_phase_kind test
 * it against fixed word lists. Callers must pass that built text, since every list is lower case
 * and matching is a plain substring search.
 */
#include "commands/failure_kind.hpp"

#include <array>

#include "util/unicode.hpp"

namespace velloran {
namespace {

bool contains_any(std::string_view detail, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (detail.find(w) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 2> kTimeoutWords = {"timed out", "timeout"};
constexpr std::array<std::string_view, 3> kDnsWords = {"dns", "resolve", "name or service"};
constexpr std::array<std::string_view, 4> kTlsWords = {"tls", "ssl", "certificate", "handshake"};
constexpr std::array<std::string_view, 2> kAbortWords = {"cancel", "abort"};

}  // namespace

std::string failure_detail(std::string_view text, std::span<const std::string> causes) {
  std::string detail(text);
  for (const std::string& cause : causes) {
    detail += " | ";
    detail += cause;
  }
  return to_lower_full(detail);
}

bool names_timeout(std::string_view detail) { return contains_any(detail, kTimeoutWords); }

ErrorKind connect_phase_kind(std::string_view detail, std::span<const std::string_view> more_dns_words) {
  // DNS words are tested before TLS words, so a detail naming both, e.g. "ssl handshake after
  // resolve", classifies as dns.
  if (contains_any(detail, kDnsWords) || contains_any(detail, more_dns_words)) return ErrorKind::dns;
  if (contains_any(detail, kTlsWords)) return ErrorKind::tls;
  return ErrorKind::connect;
}

ErrorKind later_phase_kind(std::string_view detail) {
  return contains_any(detail, kAbortWords) ? ErrorKind::aborted : ErrorKind::unknown;
}

}  // namespace velloran
