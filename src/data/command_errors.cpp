/*
 * Sorts a failure from a SQL driver or the HTTP client into an ErrorKind by lower-cased keywords
 * of its text and causes, and builds its message from the failure's own text. Redaction replaces
 * each secret of at least kMinRedactedSecretBytes by kRedactedMarker, secret after secret in list
 * order. The cut variant moves a byte position through every replacement, so that cutting
 * afterwards never shows part of a secret.
 */
#include "data/command_errors.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace velloran {
namespace {

// The failure's text and its causes joined with " | ", lower-cased: what the
// keyword tests look at. Never shown to the user.
std::string failure_detail(std::string_view text, std::span<const std::string> causes) {
  std::string detail(text);
  for (const std::string& cause : causes) {
    detail += " | ";
    detail += cause;
  }
  // The keyword lists are lower case, so matching ignores case; a word in any cause counts like
  // one in the text.
  return to_lower_full(detail);
}

template <std::size_t N>
bool contains_any(std::string_view detail, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (detail.find(w) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 2> kTimeoutWords = {"timed out", "timeout"};
constexpr std::array<std::string_view, 3> kDnsWords = {"dns", "resolve", "name or service"};
constexpr std::array<std::string_view, 4> kSqlDnsWords = {"dns", "resolve", "name or service", "failed to lookup"};
constexpr std::array<std::string_view, 4> kTlsWords = {"tls", "ssl", "certificate", "handshake"};
constexpr std::array<std::string_view, 2> kAbortWords = {"cancel", "abort"};

ErrorKind connect_phase_kind(std::string_view detail, bool sql) {
  // DNS words are tested before TLS words, so a detail naming both is dns; the SQL list adds one
  // phrase to the DNS test.
  if (sql ? contains_any(detail, kSqlDnsWords) : contains_any(detail, kDnsWords)) return ErrorKind::dns;
  if (contains_any(detail, kTlsWords)) return ErrorKind::tls;
  return ErrorKind::connect;
}

ErrorKind later_phase_kind(std::string_view detail) {
  return contains_any(detail, kAbortWords) ? ErrorKind::aborted : ErrorKind::unknown;
}

}  // namespace

CommandError classify_sql_error(bool after_connect, const FailureChain& failure, std::string_view action) {
  const std::string detail = failure_detail(failure.text, failure.causes);
  ErrorKind kind;
  // Timeout words win in both phases; only then does after_connect choose between the
  // connect-phase kinds (dns, tls, connect) and the later ones (aborted, unknown).
  if (contains_any(detail, kTimeoutWords)) {
    kind = ErrorKind::timeout;
  } else if (!after_connect) {
    kind = connect_phase_kind(detail, true);
  } else {
    kind = later_phase_kind(detail);
  }
  return CommandError{kind, fmt::format("Could not {} ({}): {}", action, error_kind_name(kind), failure.text)};
}

CommandError classify_request_error(const http::Failure& failure) {
  // Starts as timeout, which is kept only when the client reports timed out and not
  // could-not-connect; this path never tests timeout keywords, and the could-not-connect verdict
  // is checked first.
  ErrorKind kind = ErrorKind::timeout;
  if (failure.could_not_connect()) {
    kind = connect_phase_kind(failure_detail(failure.text, failure.causes), false);
  } else if (!failure.timed_out()) {
    kind = later_phase_kind(failure_detail(failure.text, failure.causes));
  }
  return CommandError{kind, fmt::format("Request failed ({}): {}", error_kind_name(kind), failure.text)};
}

namespace {

// Replaces every occurrence of one secret, left to right. `cut`, when given,
// is a byte index into the text that is moved along with it: past the marker
// when the cut falls inside an occurrence, so that the occurrence stays hidden
// whole.
void redact_one(std::string& text, const std::string& secret, std::size_t* cut) {
  std::size_t pos = text.find(secret);
  if (pos == std::string::npos) return;
  std::string next;
  next.reserve(text.size());
  std::size_t from = 0;
  std::optional<std::size_t> moved_cut;
  while (pos != std::string::npos) {
    next.append(text, from, pos - from);
    // A cut at or before this occurrence keeps its distance back from the occurrence's start, so a
    // cut exactly at the start leaves out the whole marker.
    if (cut != nullptr && !moved_cut && *cut <= pos) moved_cut = next.size() - (pos - *cut);
    next += kRedactedMarker;
    // A cut inside the occurrence moves just past the marker. For an 8-byte secret at byte 2 with
    // cut 5, next holds 2 + 10 bytes here, so the cut becomes 12 and the whole marker is kept.
    if (cut != nullptr && !moved_cut && *cut < pos + secret.size()) moved_cut = next.size();
    from = pos + secret.size();
    pos = text.find(secret, from);
  }
  next.append(text, from);
  // A cut after the last occurrence keeps its distance from the end of the text.
  if (cut != nullptr) *cut = moved_cut.value_or(next.size() - (text.size() - *cut));
  text = std::move(next);
}

void redact_all(std::string& text, std::span<const std::string> secrets, std::size_t* cut) {
  for (const std::string& secret : secrets) {
    if (secret.size() >= kMinRedactedSecretBytes) redact_one(text, secret, cut);
  }
}

}  // namespace

void redact_secrets_in_place(std::string& text, std::span<const std::string> secrets) {
  redact_all(text, secrets, nullptr);
}

std::string redact_secrets_and_cut(std::string text, std::size_t cut, std::span<const std::string> secrets) {
  cut = std::min(cut, text.size());
  redact_all(text, secrets, &cut);
  text.resize(cut);
  return text;
}

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  redact_secrets_in_place(out, secrets);
  return out;
}

void redact_secrets_in_json(Json& value, std::span<const std::string> secrets) {
  if (value.is_string()) {
    redact_secrets_in_place(value.get_ref<std::string&>(), secrets);
  } else if (value.is_array() || value.is_object()) {
    // Iterating an object visits its values; names stay as they are.
    for (Json& element : value) redact_secrets_in_json(element, secrets);
  }
}

CommandError redact_error(CommandError error, std::span<const std::string> secrets) {
  redact_secrets_in_place(error.message, secrets);
  return error;
}

}  // namespace velloran
