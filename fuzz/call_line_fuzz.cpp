// The headless driver's call lines and the dispatcher's argument decoding.
// A line either becomes a call or an error line that names the id it could
// read; a call's arguments are then decoded by the signature of every
// command of the catalogue (without running any body). Parsed JSON writes
// back to the same value; every error becomes a valid error line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/catalogue.hpp"
#include "commands/reply.hpp"
#include "fuzz_check.hpp"
#include "invoke/call_line.hpp"
#include "util/json.hpp"

namespace {

using namespace velloran;

class NoApp final : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return "/nonexistent"; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return "/nonexistent"; }
};

// The error line carries the message as valid UTF-8: as it stands, or with
// U+FFFD where it quoted bytes of a line that was not valid UTF-8.
void check_error_text(const std::string& message) {
  const Outcome outcome = message_outcome(message);
  fuzz::check_utf8(outcome.json, "error line is not valid UTF-8");
  auto back = parse_json(outcome.json);
  VELLORAN_FUZZ_CHECK(back && back->value.is_string(), "error line does not carry a message");
  if (is_valid_utf8(message)) VELLORAN_FUZZ_CHECK(back->value == Json(message), "error line changes the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);

  if (auto parsed = parse_json(line)) {
    const std::string written = write_json(parsed->value);
    fuzz::check_utf8(written, "written JSON is not valid UTF-8");
    auto again = parse_json(written);
    VELLORAN_FUZZ_CHECK(again && again->value == parsed->value, "JSON does not survive writing and reading");
    VELLORAN_FUZZ_CHECK(again->repeated_members.empty(), "written JSON repeats a member");
  }

  auto call = decode_call_line(line);
  if (!call) {
    check_error_text(call.error().message);
    VELLORAN_FUZZ_CHECK(parse_json(call.error().id).has_value(), "error line id is not JSON");
    return 0;
  }
  VELLORAN_FUZZ_CHECK(parse_json(call->id).has_value(), "call id is not JSON");
  static const auto app = std::make_shared<NoApp>();
  Invocation inv{call->command, std::move(call->args), app, {}};
  const CommandEntry* named = find_command(inv.command);
  for (const CommandEntry& entry : command_catalogue()) {
    if (named != nullptr && &entry != named) continue;
    inv.command = std::string(entry.name);
    if (const auto error = entry.check_arguments(inv)) check_error_text(*error);
  }
  return 0;
}
