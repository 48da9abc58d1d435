// JSON conventions of the back end.
//
// Values built at run time are `Json`: their object members are kept sorted by
// key in ascending byte order and written compactly. Typed replies are
// `OrderedJson`: their members keep the order in which the record's fields are
// written. Integers and floats stay apart, and the whole unsigned 64-bit range
// is kept.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t kJsonDepthLimit = 128;

// A parsed document. A member given twice keeps its last value, as most JSON
// readers do; records that must refuse a repeated field ask `is_repeated`.
struct ParsedJson {
  Json value;
  // JSON pointers (RFC 6901) of every member that appeared more than once.
  std::vector<std::string> repeated_members;

  bool is_repeated(std::string_view pointer) const;
};

// The member `key` of an object document as a document of its own; absent
// members give null.
ParsedJson take_member(ParsedJson&& doc, std::string_view key);

// Parses one JSON text; the error is a description with line and column.
// Never throws.
std::expected<ParsedJson, std::string> parse_json(std::string_view text);

// Compact JSON text. Strings that are not valid UTF-8 have each invalid
// sequence replaced by U+FFFD rather than failing.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

// Appends one string as write_json writes it, without building a value: for
// payloads written at a high rate (streamed lines).
void append_json_string(std::string& out, std::string_view text);
// The same for text known to be valid UTF-8 (decoded already), unchecked.
void append_json_string_of_utf8(std::string& out, std::string_view text);
// How many bytes append_json_string_of_utf8 writes for `text`, quotes included.
std::size_t json_string_length(std::string_view text);

// A compact JSON object of string members in the order given, a member with
// no value left out; written into its exact room at once, for event payloads
// sent at a high rate.
struct JsonStringMember {
  std::string_view name;
  std::optional<std::string_view> value;
};
std::string write_string_members(std::initializer_list<JsonStringMember> members);

// The objects that write_string_members writes for `fixed` and then one more
// member, `last`, whose value alone differs from object to object (a
// stream's events): the text before that value is written once, so that
// each object is that text, the value and the closing brace.
class JsonStringMembersWithLast {
 public:
  JsonStringMembersWithLast(std::initializer_list<JsonStringMember> fixed, std::string_view last);
  // Appends the object with `value`, valid UTF-8 (decoded already), to
  // `out` (a batch of payloads in one buffer).
  void append_utf8(std::string& out, std::string_view value) const;

 private:
  std::string head_;  // `{"a":"x","last":`
};

// A run-time value in a typed reply: members stay in sorted order.
OrderedJson to_ordered(const Json& value);

// Appends one member name to a JSON pointer, escaping "~" and "/".
std::string json_pointer_child(std::string_view parent, std::string_view member);

// Describes a value as a JSON reader reports an unexpected one:
// `null`, `boolean true`, `integer 5`, `floating point 1.5`, `string "x"`
// (a long string cut, util/quoted_value.hpp), `list`, `object`.
std::string describe_json_value(const Json& value);

}  // namespace velloran
