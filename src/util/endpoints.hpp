// Compiled-in remote addresses (provider API bases, the decision service,
// download sites). The headless driver may override them by name before any
// command runs, so that tests can point them at local servers.
#pragma once

#include <string>
#include <string_view>

namespace velloran {

// The override set for `name`, else `compiled`.
std::string endpoint(std::string_view name, std::string_view compiled);

void override_endpoint(std::string name, std::string url);

}  // namespace velloran
