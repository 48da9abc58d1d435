// Runs a program to its end with a chosen environment and input, and keeps
// what it wrote: the keyring tools, the throw-away Secret Service script, and
// the driver where its standard error matters.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velloran::testing {

struct ChildResult {
  int status = -1;  // exit code, or 128 + signal; -1 when it did not end in time
  std::string out;
  std::string err;
};

// `env` changes the inherited environment: "NAME=VALUE" sets, "-NAME"
// removes.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& input = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The repository's tools/dev folder (from the test environment).
std::string dev_tools_dir();

}  // namespace velloran::testing
