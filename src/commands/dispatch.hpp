// The one door from the page to the back end's own commands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"
#include "commands/signature.hpp"

namespace velloran {

// Selects the command of `catalogue` (the application's, or a test's own) by
// its exact name and queues the call in the call order
// (commands/call_order.hpp), behind the earlier calls that touch what it
// touches: an in-place command runs on a worker once they have ended; a
// task command takes its arrival step, if it has one, then its start (where
// it reads what it touches) or a bare hand-over, and goes on to the task
// pool. Never waits on the command. True when the name is a command with a
// body; the invocation is then answered exactly once, from a worker (or
// here, for a command that cannot wait). False leaves `inv` untouched and
// unanswered.
bool dispatch_in(std::span<const CommandEntry> catalogue, Invocation&& inv);

// The shell's answer for a name that is no command.
std::string command_not_found(std::string_view name);

// dispatch_in, answering "Command {} not found" itself on a miss, at once.
void invoke_in(std::span<const CommandEntry> catalogue, Invocation&& inv);

const CommandEntry* find_command_in(std::span<const CommandEntry> catalogue, std::string_view name);

}  // namespace velloran
