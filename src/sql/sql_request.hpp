// The request record of sql_query, decoded by its field rules. A record that
// breaks them rejects the call before the body runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "util/json.hpp"

namespace velloran {

// Limits as the page wrote them; each is checked against its range later.
struct SqlLimitsDto {
  std::optional<std::int64_t> max_rows;
  std::optional<std::int64_t> max_result_bytes;
  std::optional<std::int64_t> statement_timeout_ms;
};

struct SqlRequestDto {
  std::string driver;
  std::string statement;
  Json params = Json::object();  // parameter name to any JSON value
  TextMap config;                // setting name to text
  std::optional<SqlLimitsDto> limits;
  std::optional<std::int64_t> max_rows;
  std::optional<std::int64_t> max_result_bytes;
  std::optional<std::int64_t> statement_timeout_ms;
};

// The decoder in the form ArgReader::record takes; errors are details.
std::expected<SqlRequestDto, std::string> decode_sql_request(const RecordPlace& place);

}  // namespace velloran
