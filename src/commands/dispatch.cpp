#include "commands/dispatch.hpp"

#include <memory>

#include <fmt/format.h>

#include "commands/call_order.hpp"
#include "util/task_pool.hpp"

namespace velloran {

const CommandEntry* find_command_in(std::span<const CommandEntry> catalogue, std::string_view name) {
  for (const CommandEntry& e : catalogue) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

namespace {

// The step that runs the command, or (for a task) hands it to the pool, once
// nothing it touches is held by an earlier call.
CallStep command_step(Runs runs, Touches touches, Task rest) {
  if (runs != Runs::task) {
    return CallStep{touches,
                    [rest = std::move(rest)]() mutable {
                      rest();
                      return false;
                    },
                    runs == Runs::at_once};
  }
  return CallStep{touches,
                  [rest = std::move(rest)]() mutable {
                    TaskPool::shared().spawn(std::move(rest));
                    return false;
                  },
                  true};
}

}  // namespace

bool dispatch_in(std::span<const CommandEntry> catalogue, Invocation&& inv) {
  const CommandEntry* entry = find_command_in(catalogue, inv.command);
  if (entry == nullptr || entry->routine == nullptr) return false;
  if (entry->arrival == nullptr) {
    CallOrder::shared().post(command_step(entry->runs, entry->touches,
                                          [routine = entry->routine, call = std::move(inv)]() mutable {
                                            routine(std::move(call));
                                          }));
    return true;
  }
  // The arrival step leaves the rest of the command where the next step
  // finds it, or nothing when it answered the call itself.
  auto rest = std::make_shared<Task>();
  CallOrder::shared().post(CallStep{entry->arrival_touches,
                                    [arrival = entry->arrival, rest, call = std::move(inv)]() mutable {
                                      *rest = arrival(std::move(call));
                                      return static_cast<bool>(*rest);
                                    }},
                           command_step(entry->runs, entry->touches, [rest]() mutable { (*rest)(); }));
  return true;
}

Outcome unexpected_failure(std::string_view command, const std::exception* what) {
  if (what == nullptr) return message_outcome(fmt::format("Command {} failed unexpectedly.", command));
  return message_outcome(fmt::format("Command {} failed unexpectedly: {}", command, what->what()));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

void invoke_in(std::span<const CommandEntry> catalogue, Invocation&& inv) {
  if (dispatch_in(catalogue, std::move(inv))) return;
  // A declined call is left whole by dispatch_in, so `inv` is still the
  // caller's here. Its answer waits for nothing.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  inv.respond(message_outcome(command_not_found(inv.command)));
}

}  // namespace velloran
