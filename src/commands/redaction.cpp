#include "commands/redaction.hpp"

#include <algorithm>
#include <optional>

namespace velloran {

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
    if (cut != nullptr && !moved_cut && *cut <= pos) moved_cut = next.size() - (pos - *cut);
    next += kRedactedMarker;
    if (cut != nullptr && !moved_cut && *cut < pos + secret.size()) moved_cut = next.size();
    from = pos + secret.size();
    pos = text.find(secret, from);
  }
  next.append(text, from);
  if (cut != nullptr) *cut = moved_cut.value_or(next.size() - (text.size() - *cut));
  text = std::move(next);
}

void redact_all(std::string& text, std::span<const std::string> secrets, std::size_t* cut) {
  for (const std::string& secret : secrets) {
    if (secret.size() >= kMinRedactedSecretBytes) redact_one(text, secret, cut);
  }
}

}  // namespace

void longest_first(std::vector<std::string>& secrets) {
  std::ranges::stable_sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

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
