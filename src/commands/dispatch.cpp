#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include "commands/command_lane.hpp"
#include "util/task_pool.hpp"

namespace velloran {

const CommandEntry* find_command_in(std::span<const CommandEntry> catalogue, std::string_view name) {
  for (const CommandEntry& e : catalogue) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool dispatch_in(std::span<const CommandEntry> catalogue, Invocation&& inv) {
  const CommandEntry* entry = find_command_in(catalogue, inv.command);
  if (entry == nullptr || entry->routine == nullptr) return false;
  CommandLane::shared().post([runs = entry->runs, routine = entry->routine, arrival = entry->arrival,
                              call = std::move(inv)]() mutable {
    if (runs == Runs::in_place) return routine(std::move(call));
    Task task = arrival != nullptr ? arrival(std::move(call))
                                   : Task([routine, call = std::move(call)]() mutable { routine(std::move(call)); });
    TaskPool::shared().spawn(std::move(task));
  });
  return true;
}

Outcome unexpected_failure(std::string_view command, const std::exception* what) {
  if (what == nullptr) return message_outcome(fmt::format("Command {} failed unexpectedly.", command));
  return message_outcome(fmt::format("Command {} failed unexpectedly: {}", command, what->what()));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

void invoke_in(std::span<const CommandEntry> catalogue, Invocation&& inv) {
  if (dispatch_in(catalogue, std::move(inv))) return;
  // In its turn, like the answers of the calls around it. A declined call
  // is left whole by dispatch_in, so `inv` is still the caller's here.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  CommandLane::shared().post([call = std::move(inv)]() mutable {
    call.respond(message_outcome(command_not_found(call.command)));
  });
}

}  // namespace velloran
