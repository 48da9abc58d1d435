// Classified failures of the SQL engines: "Could not {action} ({kind}): ...".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"

namespace velloran {

// A failure as a driver or client reported it: its own display text, then
// the display texts of its chain of causes from the nearest outward.
struct FailureChain {
  std::string text;
  std::vector<std::string> causes;
};

// Actions named in SQL failure messages ("Could not {action} ...").
inline constexpr std::string_view kActionConnectDatabase = "connect to the database";
inline constexpr std::string_view kActionRunStatement = "run the statement";
inline constexpr std::string_view kActionConnectSqlServer = "connect to SQL Server";
inline constexpr std::string_view kActionReadResult = "read the result";

// `after_connect` is false for failures while connecting, true for failures
// while running the statement or reading its result.
CommandError classify_sql_error(bool after_connect, const FailureChain& failure, std::string_view action);

}  // namespace velloran
