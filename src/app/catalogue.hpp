// The application's table of the 32 commands, and the doors to it.
#pragma once

#include <span>
#include <string_view>

#include "commands/dispatch.hpp"

namespace velloran {

// The whole table of the 32 commands, bodies present or not.
std::span<const CommandEntry> command_catalogue();
const CommandEntry* find_command(std::string_view name);

// dispatch_in and invoke_in over the catalogue.
bool dispatch_command(Invocation&& inv);
void invoke_command(Invocation&& inv);

}  // namespace velloran
