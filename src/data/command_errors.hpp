// Classified failures and secret redaction for the commands that reach
// databases and outside services with stored credentials (sql_query,
// data_request, decision_evaluate).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "http/client.hpp"
#include "util/json.hpp"

namespace velloran {

// A failure as a driver or client reported it: its own display text, then
// the display texts of its chain of causes from the nearest outward.
struct FailureChain {
  std::string text;
  std::vector<std::string> causes;
};

// Actions named in SQL failure messages ("Could not {action} ...").
inline constexpr std::string_view kActionConnectDatabase = "connect to the database";
inline constexpr std::string_view kActionRunStatement = "run the statement";
inline constexpr std::string_view kActionConnectSqlServer = "connect to SQL Server";
inline constexpr std::string_view kActionReadResult = "read the result";

// `after_connect` is false for failures while connecting, true for failures
// while running the statement or reading its result.
CommandError classify_sql_error(bool after_connect, const FailureChain& failure, std::string_view action);

// The client's own verdicts (timed out; could not establish the connection)
// decide first, then keywords of the failure's texts.
CommandError classify_request_error(const http::Failure& failure);

inline constexpr std::string_view kRedactedMarker = "[redacted]";
// Shorter values are too likely to occur by chance to be worth hiding.
inline constexpr std::size_t kMinRedactedSecretBytes = 8;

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
