/*
 * Looks up a call's command by exact name in a catalogue and hands it to the shared call order.
 * invoke_in answers a miss itself, while unexpected_failure and command_not_found build the
 * message outcomes for a broken body and an unknown name.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include "commands/call_order.hpp"
#include "util/quoted_value.hpp"

namespace velloran {

const CommandEntry* find_command_in(std::span<const CommandEntry> catalogue, std::string_view name) {
  // A linear scan where the first matching name wins, so a duplicate later in the catalogue is
  // never reached.
  for (const CommandEntry& e : catalogue) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool dispatch_in(std::span<const CommandEntry> catalogue, Invocation&& inv) {
  const CommandEntry* entry = find_command_in(catalogue, inv.command);
  // A name with no body declines like an unknown one and leaves inv unmoved for the caller to
  // answer.
  if (entry == nullptr || entry->post == nullptr) return false;
  entry->post(CallOrder::shared(), std::move(inv));
  return true;
}

Outcome unexpected_failure(std::string_view command, const std::exception* what) {
  if (what == nullptr) return message_outcome(fmt::format("Command {} failed unexpectedly.", command));
  return message_outcome(fmt::format("Command {} failed unexpectedly: {}", command, what->what()));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", quoted_value(name)); }

void invoke_in(std::span<const CommandEntry> catalogue, Invocation&& inv) {
  if (dispatch_in(catalogue, std::move(inv))) return;
  // A declined call is left whole by dispatch_in, so `inv` is still the
  // caller's here. Its answer waits for nothing.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  inv.respond(message_outcome(command_not_found(inv.command)));
}

}  // namespace velloran
