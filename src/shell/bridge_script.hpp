// The script the shell puts into every page before the page's own scripts:
// window.__VELLORAN_INTERNALS__, through which the page calls operations and
// commands and receives events and channel messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// The name of the script-message handler that carries the page's calls.
inline constexpr std::string_view kBridgeHandler = "velloran";

// The application's own pages get the shell's call token; other pages get
// none, and their calls count as remote.
std::string bridge_script(std::optional<std::string_view> token, std::string_view window_label);

}  // namespace velloran
