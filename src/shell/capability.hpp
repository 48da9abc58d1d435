// Which shell operations a page may call: capabilities, the shell's catalogue
// of permissions and permission sets, and the access table resolved from
// them that the call gate reads.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velloran {

enum class CallOrigin { local, remote };

// One grant of an operation: to these windows or web views, for pages of
// that origin.
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  CallOrigin origin = CallOrigin::local;
};

// Entries a plugin checks its calls against (the opener's URLs).
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct AccessTable {
  // Keyed by the whole operation name, "plugin:FAMILY|OPERATION".
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // Plugin-wide scopes by plugin name.
  std::map<std::string, Scope, std::less<>> plugin_scopes;
  // Whether the program's own commands need grants; when false the local
  // pages call them without any.
  bool app_permissions = false;
};

// A capability as written: who it is for and the permissions it grants, each
// "FAMILY:IDENTIFIER" naming a permission or a permission set.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // For the application's own pages; when false, for every other origin.
  bool local = true;
  std::vector<std::string> permissions;
};

// One family of the shell's catalogue: its plugin's operations, the named
// permission sets, and the scope entries some permissions carry.
struct PermissionFamily {
  std::string name;    // "core:window", "dialog"
  std::string plugin;  // the plugin that owns the operations: "window", "dialog"
  std::vector<std::string> operations;
  // Set identifier to its members ("allow-x", another set, or a full
  // reference "core:path:default").
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  // Permissions beyond "allow-OPERATION": identifier to the operations it
  // grants and the scope entries it adds.
  struct Extra {
    std::vector<std::string> operations;
    std::vector<Json> scope_allow;
  };
  std::map<std::string, Extra, std::less<>> extras;
};

// The shell's catalogue: "core", the nine core families and the four plugins.
const std::vector<PermissionFamily>& permission_catalogue();

// Resolves capabilities against the catalogue; an unknown reference is an
// error naming it.
std::expected<AccessTable, std::string> resolve_capabilities(const std::vector<Capability>& capabilities);

// Whether a grant of `name` applies to a call from that window and origin.
bool has_access(const AccessTable& table, std::string_view name, CallOrigin origin, std::string_view window,
                std::string_view webview);

// The gate's two refusals.
std::string not_allowed_by_acl(std::string_view name);

}  // namespace velloran
