#include "llm/response_text.hpp"

#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::size_t kMaxUtf8SequenceBytes = 4;

}  // namespace

std::string body_excerpt(http::Response& response) {
  auto body = response.read_body(kBodyExcerptChars * kMaxUtf8SequenceBytes);
  if (!body) return {};
  const std::string text = utf8_lossy(body->bytes);
  return std::string(first_code_points(text, kBodyExcerptChars));
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace velloran
