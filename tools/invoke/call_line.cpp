#include "invoke/call_line.hpp"

#include <optional>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_blank(text[at])) ++at;
}

// Moves past the string that starts at `at`; false when it never ends.
bool skip_string(std::string_view text, std::size_t& at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      ++at;
      return true;
    }
  }
  return false;
}

// Moves past one value by its syntax alone, without converting it (a number
// beyond a double, nesting past the reader's depth); false when the text
// ends first or holds no value there.
bool skip_value(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return false;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        if (!skip_string(text, at)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) {
        ++at;
        return true;
      }
      ++at;
    }
    return false;
  }
  const std::size_t start = at;
  while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at > start;
}

// The id of a line that is no JSON document as a whole (a number beyond a
// double in its arguments, a line cut short): the top-level "id" member as
// far as the line can be read, so that its error line still carries it;
// "null" when there is none that reads as JSON.
std::string id_of_unreadable_line(std::string_view line) {
  std::optional<std::string_view> id;
  std::size_t at = 0;
  skip_blanks(line, at);
  if (at >= line.size() || line[at] != '{') return "null";
  for (++at;;) {
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != '"') break;
    const std::size_t key_start = at;
    if (!skip_string(line, at)) break;
    auto key = parse_json(line.substr(key_start, at - key_start));
    skip_blanks(line, at);
    if (!key || at >= line.size() || line[at] != ':') break;
    ++at;
    skip_blanks(line, at);
    const std::size_t value_start = at;
    if (!skip_value(line, at)) break;
    if (key->value == "id") id = line.substr(value_start, at - value_start);  // the last one counts
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != ',') break;
    ++at;
  }
  if (!id) return "null";
  auto value = parse_json(*id);
  return value ? write_json(value->value) : "null";
}

}  // namespace

std::expected<CallLine, MalformedCallLine> decode_call_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) {
    return std::unexpected(MalformedCallLine{id_of_unreadable_line(line),
                                             fmt::format("Malformed request line: {}", parsed.error())});
  }
  const Json& request = parsed->value;
  if (!request.is_object()) {
    return std::unexpected(MalformedCallLine{"null", "Malformed request line: expected a JSON object"});
  }
  std::string id = request.contains("id") ? write_json(request["id"]) : "null";
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    return std::unexpected(MalformedCallLine{std::move(id), "Malformed request line: \"command\" must be a string"});
  }

  CallLine call{std::move(id), command->get<std::string>(), {}};
  if (const auto bytes = request.find("bytes"); bytes != request.end()) {
    auto raw = bytes->is_string() ? decode_base64_strict(bytes->get_ref<const std::string&>()) : std::nullopt;
    if (!raw) {
      return std::unexpected(MalformedCallLine{std::move(call.id),
                                               "Malformed request line: \"bytes\" must be base64 text"});
    }
    call.args = RawBytes{std::move(*raw)};
  } else if (request.contains("args")) {
    call.args = take_member(std::move(*parsed), "args");
  } else {
    call.args = ParsedJson{Json::object(), {}};
  }
  return call;
}

}  // namespace velloran
