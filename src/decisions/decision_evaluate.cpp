/*
 * Sends a JSON decision request to the decision service and returns its status, headers and body
 * with the API key removed. read_decision_key checks the body, then reads and trims the stored
 * key, producing the DecisionKey that decision_evaluate consumes. decision_evaluate posts the body
 * with that key as a bearer token, under a fixed 30-second timeout and a byte limit on the body.
 * Every failure and every returned text is cleared of both the stored and the trimmed key.
 * to_reply shapes the result as a JSON object.
 */
#include "decisions/decision_evaluate.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "commands/redaction.hpp"
#include "data/request_errors.hpp"
#include "data/request_headers.hpp"
#include "http/client.hpp"
#include "http/redacted_body.hpp"
#include "util/endpoints.hpp"
#include "util/identity.hpp"
#include "util/unicode.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

// Only the presence of these members is checked, not their types.
constexpr std::array<std::string_view, 3> kRequiredKeys = {"model", "state", "questions"};
constexpr std::string_view kTrelluneKey = "trellune";
constexpr std::chrono::seconds kDecisionTimeout{30};
constexpr std::string_view kNoKey =
    "No Trellune API key is configured for Kestrune. Add one in Settings \u2192 API keys.";
constexpr std::string_view kBadKey = "The stored Trellune API key contains invalid characters.";

std::string user_agent() { return fmt::format("CorvekVelloran/1.0 ({})", kMakerWebAddress); }

}  // namespace

std::expected<void, CommandError> validate_decision_request(std::string_view text) {
  // Size is checked before parsing, so an oversized body is rejected without being parsed.
  if (text.size() > kMaxDecisionRequestBytes) {
    return std::unexpected(config_error(
        fmt::format("The Kestrune request is {} bytes, over the {} byte limit. Narrow the input with a state path.",
                    text.size(), kMaxDecisionRequestBytes)));
  }
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(config_error_text("The Kestrune request is not valid JSON."));
  if (!parsed->value.is_object())
    return std::unexpected(config_error_text("The Kestrune request must be a JSON object."));
  for (std::string_view key : kRequiredKeys) {
    if (!parsed->value.contains(key)) {
      return std::unexpected(config_error(fmt::format("The Kestrune request has no \"{}\".", key)));
    }
  }
  return {};
}

std::expected<DecisionKey, CommandError> read_decision_key(const std::string& body) {
  if (auto valid = validate_decision_request(body); !valid) return std::unexpected(std::move(valid.error()));
  auto stored = read_secret(kTrelluneKey);
  if (!stored) return std::unexpected(config_error(std::move(stored.error())));
  // An absent secret becomes an empty string, so an absent key and a blank key both end in the
  // no-key message.
  DecisionKey key{stored->value_or(""), {}};
  key.sent = trim_white_space(key.stored);
  if (key.sent.empty()) return std::unexpected(config_error_text(kNoKey));
  return key;
}

std::expected<DecisionResponse, CommandError> decision_evaluate(DecisionKey key, std::string body) {
  std::string authorization = fmt::format("Bearer {}", key.sent);
  // The whole header value is checked, so a control byte inside the key fails here. The message
  // does not quote the key.
  if (!http::is_valid_header_value(authorization)) return std::unexpected(config_error_text(kBadKey));
  // The key as stored and as sent (trimmed): a service that echoes the
  // bearer it got quotes the trimmed one.
  const std::vector<std::string> secrets = key.sent.size() == key.stored.size()
                                               ? std::vector<std::string>{std::move(key.stored)}
                                               : std::vector<std::string>{std::move(key.stored), std::move(key.sent)};

  http::Request request("POST", endpoint(kDecisionEndpointName, kDecisionServiceBase) + std::string(kDecisionPath));
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", user_agent()},
                     {"Authorization", std::move(authorization), /*carries_secret=*/true}};
  request.body = std::move(body);
  request.timeout = kDecisionTimeout;

  auto response = http::send(std::move(request));
  // Failure texts are cleared of both key forms before they are returned.
  if (!response) return std::unexpected(redact_error(classify_request_error(response.error()), secrets));
  DecisionResponse out;
  out.status = response->status();
  out.headers = collect_response_headers(response->headers());
  // Header values are redacted in place, so a key echoed in a response header is hidden too.
  for (auto& [name, value] : out.headers) redact_secrets_in_place(value, secrets);
  // Bytes past the limit are never shown, so they are read only as far as it
  // takes to hide a key that the cut falls inside.
  auto kept = http::read_kept_body(*response, kMaxDecisionResponseBytes, secrets);
  if (!kept) return std::unexpected(redact_error(classify_request_error(kept.error()), secrets));
  // The key forms are cleared from the kept bytes, with the extra bytes read past the limit used
  // to catch a key that the cut splits.
  out.body = http::redacted_text(std::move(*kept), secrets);
  return out;
}

// Members are written in the order status, headers, body.
OrderedJson to_reply(const DecisionResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["headers"] = to_ordered(Json(response.headers));
  out["body"] = response.body;
  return out;
}

}  // namespace velloran
