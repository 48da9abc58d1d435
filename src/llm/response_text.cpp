/*
 * Gathers the forms of a stored key that a request carries and uses them to cut a redacted,
 * character-bounded excerpt from an error body.
 */
#include "llm/response_text.hpp"

#include "commands/redaction.hpp"
#include "http/redacted_body.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::size_t kMaxUtf8SequenceBytes = 4;

}  // namespace

std::vector<std::string> key_forms(std::string_view key, const http::Request& request) {
  std::vector<std::string> forms;
  if (key.empty()) return forms;
  forms.emplace_back(key);
  for (const http::Header& h : request.headers) {
    // A header counts only when it is marked, differs from the key and contains it; sorting
    // longest first lets "Bearer K" be replaced before the bare "K" inside it.
    if (h.carries_secret && h.value != key && h.value.find(key) != std::string::npos) forms.push_back(h.value);
  }
  longest_first(forms);
  return forms;
}

std::string body_excerpt(http::Response& response, std::span<const std::string> secrets) {
  // At most 300 × 4 = 1200 bytes are read for the text itself.
  auto body = http::read_kept_body(response, kBodyExcerptChars * kMaxUtf8SequenceBytes, secrets);
  if (!body) return {};
  const std::string text = http::redacted_text(std::move(*body), secrets);
  return std::string(first_code_points(text, kBodyExcerptChars));
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace velloran
