#include "invoke/call_line.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace velloran {

std::expected<CallLine, MalformedCallLine> decode_call_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed)
    return std::unexpected(MalformedCallLine{"null", fmt::format("Malformed request line: {}", parsed.error())});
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
