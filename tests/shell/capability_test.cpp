// The page's capability resolved into the gate's access table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/config.hpp"
#include "shell/capability.hpp"

namespace velloran {
namespace {

// Resolves the default capability on its own; a failed resolution is reported with its error text
// as a non-fatal failure instead of stopping the helper.
AccessTable default_table() {
  auto table = resolve_capabilities({default_capability()});
  EXPECT_TRUE(table) << (table ? "" : table.error());
  return *table;
}

// Every entry must be a "plugin:" name with exactly one grant: the main window, an empty webview
// list and local origin. The family is the text between the seven-character prefix and the first
// '|', so "plugin:updater|check" counts toward "updater"; the family counts below add up to the
// 102 checked first.
TEST(Capability, GrantsExactlyTheOneHundredAndTwoOperationsToMainAndLocalPages) {
  const AccessTable t = default_table();
  EXPECT_EQ(t.allowed.size(), 102u);
  std::map<std::string, int> per_family;
  for (const auto& [name, grants] : t.allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    ++per_family[name.substr(7, name.find('|') - 7)];
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].origin, CallOrigin::local);
  }
  EXPECT_EQ(per_family, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"process", 1},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 28}}));
  // Nothing is denied, no app permissions are set, and the only plugin scope is the opener's:
  // mailto, tel, http and https URLs, with no deny patterns.
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.app_permissions);
  ASSERT_EQ(t.plugin_scopes.size(), 1u);
  const Scope& opener = t.plugin_scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<Json>{
                {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

// Each case passes the same label as window and webview. Names match exactly: a trailing space or
// an upper-case prefix is refused, and so is "os_version", which has no "plugin:" entry. Within
// one family the grant is per command, e.g. process restart but not exit.
TEST(Capability, AccessDependsOnNameWindowAndOrigin) {
  const AccessTable t = default_table();
  struct Case {
    const char* name;
    CallOrigin origin;
    const char* window;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plugin:updater|check", CallOrigin::local, "main", true},
      {"plugin:updater|check", CallOrigin::remote, "main", false},
      {"plugin:updater|check", CallOrigin::local, "other", false},
      {"plugin:process|restart", CallOrigin::local, "main", true},
      {"plugin:process|exit", CallOrigin::local, "main", false},
      {"plugin:opener|open_path", CallOrigin::local, "main", false},
      {"plugin:dialog|confirm", CallOrigin::local, "main", false},
      {"plugin:dialog|ask", CallOrigin::local, "main", false},
      {"plugin:window|set_title", CallOrigin::local, "main", false},
      {"plugin:window|internal_toggle_maximize", CallOrigin::local, "main", true},
      {"plugin:webview|clear_all_browsing_data", CallOrigin::local, "main", false},
      {"plugin:app|app_show", CallOrigin::local, "main", false},
      {"plugin:updater|check ", CallOrigin::local, "main", false},
      {"PLUGIN:updater|check", CallOrigin::local, "main", false},
      {"os_version", CallOrigin::local, "main", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_access(t, c.name, c.origin, c.window, c.window), c.allowed) << c.name << " " << c.window;
  }
}

// Each reference replaces the whole permission list, so resolution fails on that one entry and the
// error repeats it verbatim. The last check pins the refusal text the page receives, the one
// plugins_test expects.
TEST(Capability, UnknownPermissionsAreRefused) {
  for (const char* reference : {"core:nothing", "dialog:allow-everything", "nope:default", "default", "core:window:"}) {
    Capability c = default_capability();
    c.permissions = {reference};
    auto t = resolve_capabilities({c});
    ASSERT_FALSE(t) << reference;
    EXPECT_EQ(t.error(), fmt::format("unknown permission {}", reference));
  }
  EXPECT_EQ(not_allowed_by_acl("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

}  // namespace
}  // namespace velloran
