// Argument decoding: the one place where a call's JSON arguments become the
// values that command bodies take.
//
// Every argument is looked up by its exact key. The first argument that fails
// is reported as "invalid args `{key}` for command `{command}`: {detail}" and
// the later ones are not read. The details follow a JSON reader's wording
// ("invalid type: null, expected a string"), with the kinds in words ("a
// list", "an integer from 0 to 65535"), and name where inside the argument
// the fault lies ("`request.url`: invalid type: integer `5`, expected a
// string", "missing field `request.url`"); but for the two fixed details of a
// missing key and of a byte payload. A value they quote is cut to a bound
// (util/quoted_value.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.hpp"
#include "util/json.hpp"

namespace velloran {

using TextMap = std::map<std::string, std::string>;

// The kinds that details expect, in words.
inline constexpr std::string_view kExpectText = "a string";
inline constexpr std::string_view kExpectList = "a list";
inline constexpr std::string_view kExpectObject = "an object";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectNumber = "a number";
inline constexpr std::string_view kExpectPort = "an integer from 0 to 65535";
inline constexpr std::string_view kExpectCount = "a whole number from 0 to 18446744073709551615";
inline constexpr std::string_view kExpectWholeNumber = "a whole number";

std::string argument_error(std::string_view key, std::string_view command, std::string_view detail);

// Details of a value of the wrong kind.
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
// The fixed detail of a required key that the call left out.
std::string missing_key(std::string_view command, std::string_view key);

// Paths inside an argument as details name them: `request.limits`,
// `args[1]`, `headers["x y"]` (a member name that is not a plain word is
// written as a JSON string; a long one is cut).
std::string member_path(std::string_view parent, std::string_view member);
std::string element_path(std::string_view parent, std::size_t index);
// The detail about the value at `path`: "`path`: detail", or the detail
// alone for the argument itself (an empty path).
std::string detail_at(std::string_view path, std::string_view detail);

// Where a record stands: its value, the parsed document, its JSON pointer
// there (for repeated members) and its path as details name it. The record
// that is an argument itself is named by the argument error already.
struct RecordPlace {
  const Json& value;
  const ParsedJson& doc;
  std::string pointer;
  std::string path;
  bool is_argument = false;
};

// Reads the fields of one record (a JSON object, or for records that allow
// it a JSON array of the fields in their order). Errors are details without
// the argument prefix, naming each field by its path.
class RecordReader {
 public:
  // A field whose member was given twice is refused. `positional` lists the
  // field names in order when the record may be written as an array.
  explicit RecordReader(const RecordPlace& place, std::span<const std::string_view> positional = {});

  // The record's value is neither an object nor (where allowed) an array.
  std::optional<std::string> shape_error() const;

  // The member of that name, or null when absent; an error when repeated.
  std::expected<const Json*, std::string> member(std::string_view field) const;

  std::expected<std::string, std::string> required_text(std::string_view field) const;
  // Absent and null are both "not given".
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view field) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view field) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_i64(std::string_view field) const;
  // A map of text values; absent gives an empty map, null is refused.
  std::expected<TextMap, std::string> text_map(std::string_view field) const;
  // Any JSON object; absent gives an empty object, null is refused.
  std::expected<Json, std::string> object(std::string_view field) const;

  // A nested record at `field`.
  RecordReader nested(const Json& value, std::string_view field,
                      std::span<const std::string_view> positional = {}) const;

  // The path of `field` of this record.
  std::string path_of(std::string_view field) const { return member_path(path_, field); }

 private:
  const Json& value_;
  const ParsedJson& doc_;
  std::string pointer_;
  std::string path_;
  std::span<const std::string_view> positional_;
  bool is_argument_ = false;
};

// Inside a record decoder returning std::expected<R, std::string>: reads a
// field into `out`, or returns the field's error to pass on.
#define VELLORAN_READ(out, expr)                       \
  do {                                                 \
    auto read_ = (expr);                               \
    if (!read_) return std::unexpected(read_.error()); \
    out = std::move(*read_);                           \
  } while (false)

// Decoded values of the argument kinds; `path` is where the value stands,
// for the details about its elements.
std::expected<std::string, std::string> decode_text(const Json& v);
std::expected<std::vector<std::string>, std::string> decode_text_list(const Json& v, std::string_view path);
std::expected<std::uint16_t, std::string> decode_port(const Json& v);
std::expected<std::uint64_t, std::string> decode_u64(const Json& v);
std::expected<std::int64_t, std::string> decode_i64(const Json& v);
std::expected<TextMap, std::string> decode_text_map(const Json& v, std::string_view path);

// Reads the arguments of one call by key, in the order the caller asks.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Arguments& args);

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<std::uint16_t>, std::string> optional_port(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_count(std::string_view key) const;
  std::expected<TextMap, std::string> text_map(std::string_view key) const;

  // A record decoded by `decode(const RecordPlace&) -> expected<R, detail>`.
  template <typename R, typename Decode>
  std::expected<R, std::string> record(std::string_view key, Decode decode) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(found.error());
    auto r = decode(RecordPlace{**found, *doc_, json_pointer_child("", key), std::string(key), true});
    if (!r) return std::unexpected(fail(key, r.error()));
    return std::move(*r);
  }
  template <typename R, typename Decode>
  std::expected<std::optional<R>, std::string> optional_record(std::string_view key, Decode decode) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<R>();
    auto r = decode(RecordPlace{**found, *doc_, json_pointer_child("", key), std::string(key), true});
    if (!r) return std::unexpected(fail(key, r.error()));
    return std::optional<R>(std::move(*r));
  }

 private:
  // The value under the key; null pointer when absent and not required.
  std::expected<const Json*, std::string> lookup(std::string_view key, bool required) const;
  std::string fail(std::string_view key, std::string_view detail) const;

  std::string_view command_;
  const ParsedJson* doc_ = nullptr;  // null for a byte payload
};

}  // namespace velloran
