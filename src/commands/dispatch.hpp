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
// its exact name and hands the call to the command
// lane (commands/command_lane.hpp), in arrival order: an in-place command
// runs there, a task command takes its arrival step there, if it has one,
// and goes on to the task pool (its arguments are read there). Never waits
// on the command. True when the name is a command with a body; the invocation
// is then answered exactly once, later, from the lane or a worker. False
// leaves `inv` untouched and unanswered.
bool dispatch_in(std::span<const CommandEntry> catalogue, Invocation&& inv);

// The shell's answer for a name that is no command.
std::string command_not_found(std::string_view name);

// dispatch_in, answering "Command {} not found" itself on a miss (on the
// command lane, in arrival order with the other calls' answers).
void invoke_in(std::span<const CommandEntry> catalogue, Invocation&& inv);

const CommandEntry* find_command_in(std::span<const CommandEntry> catalogue, std::string_view name);

}  // namespace velloran
