#include "decisions/decision_evaluate.hpp"

#include <array>

#include <fmt/format.h>

namespace velloran {
namespace {

constexpr std::array<std::string_view, 3> kRequiredKeys = {"model", "state", "questions"};

}  // namespace

std::expected<void, CommandError> validate_decision_request(std::string_view text) {
  if (text.size() > kMaxDecisionRequestBytes) {
    return std::unexpected(config_error(
        fmt::format("The Kestrune request is {} bytes, over the {} byte limit. Narrow the input with a state path.",
                    text.size(), kMaxDecisionRequestBytes)));
  }
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(config_error_text("The Kestrune request is not valid JSON."));
  if (!parsed->value.is_object()) return std::unexpected(config_error_text("The Kestrune request must be a JSON object."));
  for (std::string_view key : kRequiredKeys) {
    if (!parsed->value.contains(key)) {
      return std::unexpected(config_error(fmt::format("The Kestrune request has no \"{}\".", key)));
    }
  }
  return {};
}

OrderedJson to_reply(const DecisionResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["headers"] = to_ordered(Json(response.headers));
  out["body"] = response.body;
  return out;
}

}  // namespace velloran
