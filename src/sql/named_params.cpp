/*
 * Rewrites a SQL statement in one left-to-right pass, turning each ":name" into the placeholder of
 * the chosen style and collecting the bound values in placeholder order. Line comments, block
 * comments, quoted sections and "::" casts are copied unchanged, so a colon inside them is never
 * read as a parameter. Before the scan, the statement and the parameter object are checked against
 * the size limits. After the scan, any name that was bound but never used fails the whole call,
 * just as a used name with no value does.
 */
#include "sql/named_params.hpp"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kEmptyStatement = "SQL statement is empty; there is nothing to execute.";

std::string statement_too_long(std::size_t chars) {
  return fmt::format("SQL statement is {} characters; the limit is {}.", chars, kSqlStatementCharLimit);
}
std::string too_many_params(std::size_t count) {
  return fmt::format("SQL statement binds {} parameters; the limit is {}.", count, kSqlParamCountLimit);
}
std::string name_too_long(std::string_view name) {
  return fmt::format("SQL parameter \":{}\" is longer than {} characters and cannot be bound.", name,
                     kSqlParamNameLimit);
}
std::string unbound_name(std::string_view name) {
  return fmt::format("SQL statement uses the parameter \":{}\", for which no value was bound.", name);
}
std::string array_value(std::string_view name) {
  return fmt::format("SQL parameter \"{}\" is an array; only a string, number, boolean or null can be bound.",
                     quoted_value(name));
}
std::string object_value(std::string_view name) {
  return fmt::format("SQL parameter \"{}\" is an object; only a string, number, boolean or null can be bound.",
                     quoted_value(name));
}
std::string absent_names(std::string_view joined) {
  return fmt::format("SQL parameters do not match the statement \u2014 bound but absent from the statement: {}.",
                     quoted_value(joined));
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '$'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned number above the int64 maximum is bound as a double, so 2^64-1 loses precision.
// Objects, binary values and discarded values all fall through to the object message.
std::expected<SqlParamValue, CommandError> to_param_value(std::string_view name, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return SqlNull{};
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: return std::unexpected(config_error(array_value(name)));
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return std::unexpected(config_error(object_value(name)));
}

// Copies a block comment from `pos` ("/*"); nested comments raise the depth.
std::size_t copy_block_comment(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t i = pos + 2;
  std::size_t depth = 1;
  while (i < text.size() && depth > 0) {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
      --depth;
      i += 2;
    } else {
      ++i;
    }
  }
  out.append(text.substr(pos, i - pos));
  return i;
}

}  // namespace

// Each character is copied before it is tested. For 'it''s' the first inner quote is followed by
// another, so both are kept and copying goes on. The next lone quote then ends the section.
std::size_t copy_quoted_sql(std::string_view text, std::size_t pos, char open, char close, std::string& out) {
  out.push_back(open);
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    out.push_back(c);
    ++i;
    if (c != close) continue;
    if (i < text.size() && text[i] == close) {  // escaped closing character
      out.push_back(close);
      ++i;
      continue;
    }
    break;
  }
  return i;
}

std::vector<std::string> find_absent_parameters(const Json& params, const std::unordered_set<std::string>& used) {
  std::vector<std::string> absent;
  // A Json object iterates its members in ascending byte order.
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!used.contains(it.key())) absent.push_back(it.key());
  }
  return absent;
}

std::expected<PreparedSqlStatement, CommandError> prepare_sql_statement(std::string_view statement, const Json& params,
                                                                        PlaceholderStyle style) {
  // A statement of only white space counts as empty.
  if (trim_white_space(statement).empty()) return std::unexpected(config_error_text(kEmptyStatement));
  // The limit counts code points, not bytes.
  if (const std::size_t chars = count_code_points(statement); chars > kSqlStatementCharLimit) {
    return std::unexpected(config_error(statement_too_long(chars)));
  }
  // A params value that is not an object counts as zero parameters, so any ":name" in the
  // statement is then reported as unbound.
  const std::size_t param_count = params.is_object() ? params.size() : 0;
  if (param_count > kSqlParamCountLimit) return std::unexpected(config_error(too_many_params(param_count)));

  PreparedSqlStatement out;
  out.text.reserve(statement.size() + 16);
  std::unordered_map<std::string, std::size_t> numbers;
  std::unordered_set<std::string> used;

  const std::string_view text = statement;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // The comment is copied up to the newline; the newline itself is copied as an ordinary
    // character on the next turn.
    if (c == '-' && next == '-') {
      const std::size_t end = text.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      out.text.append(text.substr(i, stop - i));
      i = stop;
    } else if (c == '\'' || c == '"' || c == '`') {
      i = copy_quoted_sql(text, i, c, c, out.text);
    } else if (c == '[') {
      i = copy_quoted_sql(text, i, '[', ']', out.text);
    } else if (c == '/' && next == '*') {
      i = copy_block_comment(text, i, out.text);
    } else if (c == ':' && next == ':') {
      out.text.append("::");
      i += 2;
    } else if (c == ':') {
      const bool after_word = i > 0 && (is_name_char(text[i - 1]));
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      // A colon is copied as-is when it follows a name character ("a:b"), has no name after it, or
      // is followed by a digit (":30").
      if (after_word || end == i + 1 || is_digit(text[i + 1])) {
        out.text.push_back(':');
        ++i;
        continue;
      }
      const std::string name(text.substr(i + 1, end - i - 1));
      if (name.size() > kSqlParamNameLimit) return std::unexpected(config_error(name_too_long(name)));
      // find is called only when params is a non-empty object; otherwise every name is unbound.
      const auto found = param_count == 0 ? params.end() : params.find(name);
      if (found == params.end()) return std::unexpected(config_error(unbound_name(name)));
      auto value = to_param_value(name, *found);
      if (!value) return std::unexpected(std::move(value.error()));
      used.insert(name);
      // The question-mark style appends one value per occurrence, so ":a :b :a" gives "? ? ?" with
      // the values a, b, a.
      if (style == PlaceholderStyle::question_mark) {
        out.text.push_back('?');
        out.values.push_back(std::move(*value));
      } else {
        // The slot number is fixed at the first occurrence of a name, so ":a :b :a" gives "$1 $2
        // $1" with only the values a, b.
        auto [slot, fresh] = numbers.try_emplace(name, out.values.size() + 1);
        if (fresh) out.values.push_back(std::move(*value));
        out.text.append(style == PlaceholderStyle::numbered_dollar ? "$" : "@P");
        out.text.append(std::to_string(slot->second));
      }
      i = end;
    } else {
      out.text.push_back(c);
      ++i;
    }
  }

  // With no parameters bound, nothing can be absent.
  if (param_count > 0) {
    const std::vector<std::string> absent = find_absent_parameters(params, used);
    // The absent names are listed in ascending byte order, joined with ", ".
    if (!absent.empty()) return std::unexpected(config_error(absent_names(fmt::format("{}", fmt::join(absent, ", ")))));
  }
  return out;
}

}  // namespace velloran
