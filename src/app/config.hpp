// The application's compiled-in configuration and its context.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace velloran {

// The page's one capability: the window "main", the application's own pages,
// the shell's default sets of the core, dialog, opener and updater families
// and the process plugin's restart.
Capability default_capability();

// The compiled-in configuration.
AppConfig app_config();

// Builds everything the shell needs from the compiled-in configuration and
// the embedded user interface. Fails only if the configuration is broken (a
// development address that is no URL, a version that is no semantic
// version, a permission the shell does not know).
std::expected<AppContext, std::string> build_context(UiAssetSet assets);

}  // namespace velloran
