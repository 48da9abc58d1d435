// Hiding stored secrets in what a command shows: messages, bodies and JSON
// that may echo a credential back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "util/json.hpp"

namespace velloran {

inline constexpr std::string_view kRedactedMarker = "[redacted]";
// Shorter values are too likely to occur by chance to be worth hiding.
inline constexpr std::size_t kMinRedactedSecretBytes = 8;

// Orders the values to hide longest first, so that a secret which contains
// a shorter one (a bearer credential and its key) is hidden whole.
void longest_first(std::vector<std::string>& secrets);

// Replaces every occurrence of each secret of at least 8 bytes by
// "[redacted]", one secret after another in list order.
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets);
// The same on the text itself: no copy when no secret occurs in it.
void redact_secrets_in_place(std::string& text, std::span<const std::string> secrets);
// The text redacted, then cut at byte `cut` of the original: what lay before
// the cut, with an occurrence that the cut falls inside hidden whole (its
// marker kept) rather than showing its first bytes.
std::string redact_secrets_and_cut(std::string text, std::size_t cut, std::span<const std::string> secrets);

// The same for every string value at any depth; member names are kept.
void redact_secrets_in_json(Json& value, std::span<const std::string> secrets);

// The error with its message redacted; the kind is kept.
CommandError redact_error(CommandError error, std::span<const std::string> secrets);

}  // namespace velloran
