// Named parameters (":name") in a SQL statement, rewritten into the
// placeholders of the engine, with the values to bind in placeholder order.
// Values are always bound, never written into the statement text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "commands/command_error.hpp"
#include "util/json.hpp"

namespace velloran {

enum class PlaceholderStyle {
  numbered_dollar,  // $1, $2, ... one value per distinct name
  question_mark,    // ?, one value per occurrence
  numbered_at,      // @P1, @P2, ... one value per distinct name
};

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};
using SqlParamValue = std::variant<SqlNull, bool, std::int64_t, double, std::string>;

struct PreparedSqlStatement {
  std::string text;
  std::vector<SqlParamValue> values;
};

inline constexpr std::size_t kSqlStatementCharLimit = 20'000;
inline constexpr std::size_t kSqlParamCountLimit = 64;
inline constexpr std::size_t kSqlParamNameLimit = 64;

// `params` is a JSON object of parameter name to value.
std::expected<PreparedSqlStatement, CommandError> prepare_sql_statement(std::string_view statement, const Json& params,
                                                                        PlaceholderStyle style);

// Copies one quoted section that opens at `pos` (`open`) and closes with
// `close`; a doubled closing character is an escaped one. Returns the index
// after the section (the end of the text when it is unterminated).
std::size_t copy_quoted_sql(std::string_view text, std::size_t pos, char open, char close, std::string& out);

// The names that `params` binds but the statement never used, in ascending
// byte order.
std::vector<std::string> find_absent_parameters(const Json& params, const std::unordered_set<std::string>& used);

}  // namespace velloran
