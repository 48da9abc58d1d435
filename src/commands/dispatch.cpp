#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include "util/task_pool.hpp"

namespace velloran {

const CommandEntry* find_command(std::string_view name) {
  // The names are 8 to 31 bytes long; anything else is no command.
  if (name.size() < 8 || name.size() > 31) return nullptr;
  for (const CommandEntry& e : command_catalogue()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool dispatch_command(Invocation&& inv) {
  const CommandEntry* entry = find_command(inv.command);
  if (entry == nullptr || entry->routine == nullptr) return false;
  if (entry->runs == Runs::in_place) {
    entry->routine(std::move(inv));
  } else {
    TaskPool::shared().spawn([routine = entry->routine, call = std::move(inv)]() mutable { routine(std::move(call)); });
  }
  return true;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

void invoke_command(Invocation&& inv) {
  if (dispatch_command(std::move(inv))) return;
  inv.respond(message_outcome(command_not_found(inv.command)));
}

}  // namespace velloran
