/*
 * Decodes the sql_query request record into SqlRequestDto: a reader built over the allowed field
 * names reports a shape error first, then each field is read in turn, and an optional nested
 * limits record is decoded by a second reader over its own three field names.
 */
#include "sql/sql_request.hpp"

#include <array>

namespace velloran {
namespace {

constexpr std::array<std::string_view, 8> kSqlRequestFields = {
    "driver", "statement", "params", "config", "limits", "maxRows", "maxResultBytes", "statementTimeoutMs"};
constexpr std::array<std::string_view, 3> kSqlLimitsFields = {"maxRows", "maxResultBytes", "statementTimeoutMs"};

std::expected<SqlLimitsDto, std::string> decode_limits(const RecordReader& r) {
  if (auto shape = r.shape_error()) return std::unexpected(*shape);
  SqlLimitsDto out;
  VELLORAN_READ(out.max_rows, r.optional_i64("maxRows"));
  VELLORAN_READ(out.max_result_bytes, r.optional_i64("maxResultBytes"));
  VELLORAN_READ(out.statement_timeout_ms, r.optional_i64("statementTimeoutMs"));
  return out;
}

}  // namespace

std::expected<SqlRequestDto, std::string> decode_sql_request(const RecordPlace& place) {
  const RecordReader r(place, kSqlRequestFields);
  if (auto shape = r.shape_error()) return std::unexpected(*shape);
  SqlRequestDto out;
  VELLORAN_READ(out.driver, r.required_text("driver"));
  VELLORAN_READ(out.statement, r.required_text("statement"));
  VELLORAN_READ(out.params, r.object("params"));
  VELLORAN_READ(out.config, r.text_map("config"));
  const Json* limits = nullptr;
  VELLORAN_READ(limits, r.member("limits"));
  // A limits member that is missing or JSON null leaves out.limits empty; any other value is
  // decoded as a nested record.
  if (limits != nullptr && !limits->is_null()) {
    SqlLimitsDto l;
    VELLORAN_READ(l, decode_limits(r.nested(*limits, "limits", kSqlLimitsFields)));
    out.limits = l;
  }
  // The same three limits are also accepted at the top level; both copies are kept in the result.
  VELLORAN_READ(out.max_rows, r.optional_i64("maxRows"));
  VELLORAN_READ(out.max_result_bytes, r.optional_i64("maxResultBytes"));
  VELLORAN_READ(out.statement_timeout_ms, r.optional_i64("statementTimeoutMs"));
  return out;
}

}  // namespace velloran
