// decision_evaluate: posts a decision request to the Kestrune decision
// service with the stored Trellune key, and returns the answer with the key
// removed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "util/json.hpp"

namespace velloran {

// The service's base address, overridable by the endpoint name "decisions".
inline constexpr std::string_view kDecisionEndpointName = "decisions";
inline constexpr std::string_view kDecisionServiceBase = "https://api.trellune.com";
inline constexpr std::string_view kDecisionPath = "/v1/kestrune";

inline constexpr std::size_t kMaxDecisionRequestBytes = 1'048'576;
inline constexpr std::size_t kMaxDecisionResponseBytes = 2'097'152;

// Size, JSON object, and the keys "model", "state" and "questions".
std::expected<void, CommandError> validate_decision_request(std::string_view text);

struct DecisionResponse {
  int status = 0;
  TextMap headers;
  std::string body;
};

OrderedJson to_reply(const DecisionResponse& response);

// The stored key as read and as sent (trimmed).
struct DecisionKey {
  std::string stored;
  std::string sent;
};

// The command's ordered start: the request checked, then the key read, so
// that a key stored after the call is never the one it sends.
std::expected<DecisionKey, CommandError> read_decision_key(const std::string& body);

// The rest: the request sent with the key that the start read.
std::expected<DecisionResponse, CommandError> decision_evaluate(DecisionKey key, std::string body);

}  // namespace velloran
