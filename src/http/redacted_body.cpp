#include "http/redacted_body.hpp"

#include <algorithm>
#include <string_view>

#include "commands/redaction.hpp"
#include "util/unicode.hpp"

namespace velloran::http {
namespace {

// Whether some secret starts in the last bytes of `kept` and what follows
// the cut so far (`beyond`) is too short to tell whether it goes on there.
bool secret_may_run_across(std::string_view kept, std::string_view beyond, std::span<const std::string> secrets) {
  for (const std::string_view secret : secrets) {
    if (secret.size() < kMinRedactedSecretBytes) continue;
    // `inside` bytes of the secret before the cut, the rest after it.
    for (std::size_t inside = std::min(secret.size() - 1, kept.size()); inside > 0; --inside) {
      const std::size_t outside = secret.size() - inside;
      if (beyond.size() >= outside) continue;  // already decided
      if (kept.ends_with(secret.substr(0, inside)) && secret.substr(inside).starts_with(beyond)) return true;
    }
  }
  return false;
}

std::size_t longest_secret(std::span<const std::string> secrets) {
  std::size_t longest = 0;
  for (const std::string& s : secrets) {
    if (s.size() >= kMinRedactedSecretBytes) longest = std::max(longest, s.size());
  }
  return longest;
}

}  // namespace

std::expected<KeptBody, Failure> read_kept_body(Response& response, std::uint64_t limit,
                                                std::span<const std::string> secrets) {
  // A secret that runs across the cut has at least one byte before it.
  const std::size_t longest = longest_secret(secrets);
  const std::size_t room_beyond = longest > 0 ? longest - 1 : 0;
  KeptBody body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    std::string_view piece = **chunk;
    if (!body.truncated) {
      const std::uint64_t room = limit - body.bytes.size();
      if (piece.size() <= room) {
        body.bytes += piece;
        continue;
      }
      body.bytes.append(piece.substr(0, static_cast<std::size_t>(room)));
      piece.remove_prefix(static_cast<std::size_t>(room));
      body.truncated = true;
    }
    body.beyond.append(piece.substr(0, room_beyond - std::min(room_beyond, body.beyond.size())));
    if (!secret_may_run_across(body.bytes, body.beyond, secrets)) return body;
  }
}

std::string redacted_text(KeptBody body, std::span<const std::string> secrets) {
  const std::size_t cut = body.bytes.size();
  std::string text = std::move(body.bytes);
  text += body.beyond;
  text = utf8_lossy(redact_secrets_and_cut(std::move(text), cut, secrets));
  // A secret that holds U+FFFD can only be matched once invalid bytes have
  // been decoded into it.
  redact_secrets_in_place(text, secrets);
  return text;
}

}  // namespace velloran::http
