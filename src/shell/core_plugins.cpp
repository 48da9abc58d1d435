// The core families every shell has, and what the plugins' operations share:
// answering at once, reading arguments, finding the target window. Images,
// menus and tray icons pass the gate but this shell does not provide them;
// they answer with an error that names the operation.
#include <fmt/format.h>

#include "shell/plugins.hpp"

namespace velloran {
namespace {

// A family whose every operation, as the permission catalogue lists them,
// is answered as unsupported.
Plugin unsupported_family(std::string_view family) {
  Plugin p{std::string(family.substr(family.find(':') + 1)), {}, {}, {}};
  for (const PermissionFamily& f : permission_catalogue()) {
    if (f.name != family) continue;
    for (const std::string& op : f.operations) p.operations.emplace(op, unsupported());
  }
  return p;
}

}  // namespace

Operation immediate(std::function<OpResult(OpCall&)> f) {
  return [f = std::move(f)](OpCall&& call) {
    auto result = f(call);
    if (result) {
      call.reply.resolve(*result);
    } else {
      call.reply.reject(result.error());
    }
  };
}

Operation unsupported() {
  return [](OpCall&& call) { call.reply.reject(unsupported_operation(call.name)); };
}

std::string unsupported_operation(std::string_view name) {
  return fmt::format("{} is not available in the Linux shell.", name);
}

// ---- arguments and targets -------------------------------------------------------

std::expected<std::optional<bool>, std::string> OpArgs::optional_bool(std::string_view key) const {
  const Json& v = member(key);
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return std::unexpected(error(key, invalid_type(v, kExpectBoolean)));
  return std::optional<bool>(v.get<bool>());
}

const Json& OpArgs::member(std::string_view key) const {
  static const Json null_value;
  const auto* doc = std::get_if<ParsedJson>(&call_.args);
  if (doc == nullptr || !doc->value.is_object()) return null_value;
  const auto it = doc->value.find(key);
  return it == doc->value.end() ? null_value : *it;
}

std::string OpArgs::error(std::string_view key, std::string_view detail) const {
  return argument_error(key, call_.name, detail);
}

std::string target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    const auto label = target.find("label");
    if (label != target.end() && label->is_string()) return label->get<std::string>();
  }
  return {};
}

ShellWindow* target_window(const OpCall& call) {
  const std::string label = target_label(OpArgs(call).member("label"));
  return label.empty() ? call.window : call.shell->window(label);
}

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out;
  out.push_back(app_plugin());
  out.push_back(event_plugin());
  out.push_back(path_plugin());
  out.push_back(window_plugin());
  out.push_back(webview_plugin());
  out.push_back(resources_plugin());
  out.push_back(unsupported_family("core:image"));
  out.push_back(unsupported_family("core:menu"));
  out.push_back(unsupported_family("core:tray"));
  return out;
}

}  // namespace velloran
