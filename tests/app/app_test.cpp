// Start-up and the compiled-in configuration: exit codes and messages of
// the start-up failures, the window closing, and the configuration's values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/config.hpp"
#include "app/run.hpp"
#include "shell/minisign.hpp"
#include "shell/shell_fixture.hpp"
#include "util/base64.hpp"
#include "util/task_pool.hpp"

namespace velloran {
namespace {

using testing::TempDir;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Startup, AFailingContextThreadEndsWith101AndNoWindow) {
  RunOptions options;
  options.build_context = [](UiAssetSet) -> std::expected<AppContext, std::string> {
    return std::unexpected(std::string("broken configuration"));
  };
  EXPECT_EXIT(::_exit(run_application(std::move(options))), ::testing::ExitedWithCode(101),
              "broken configuration(.|\n)*the generated Webshell `Context` panicked during creation\n$");
}

TEST_F(Startup, AContextThreadThatCannotStartEndsWith101) {
  RunOptions options;
  options.context_stack_bytes = std::size_t(1) << 46;  // more address space than there is
  EXPECT_EXIT(::_exit(run_application(std::move(options))), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n$");
}

TEST_F(Startup, NoDisplayEndsWith101) {
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::_exit(run_application({}));
      },
      ::testing::ExitedWithCode(101),
      "error while running the Corvek Velloran application: failed to initialise GTK: no display could be opened\n$");
}

// Closing the window ends the process with 0, also while a task still runs.
TEST_F(Startup, ClosingTheWindowEndsWith0WhileATaskRuns) {
  TempDir data;
  EXPECT_EXIT(
      {
        TaskPool::shared().spawn([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        RunOptions options;
        options.shell.data_dir = data.path();
        options.shell.on_webview = [](WebKitWebView* view) {
          g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                             if (e == WEBKIT_LOAD_FINISHED)
                               gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))));
                           }),
                           nullptr);
        };
        ::_exit(run_application(std::move(options)));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Configuration, TheCompiledInValues) {
  auto context = build_context(embedded_ui_assets());
  ASSERT_TRUE(context) << context.error();
  const AppConfig& c = context->config;
  EXPECT_EQ(c.product_name, "Corvek Velloran");
  EXPECT_EQ(c.version, "1.0.0-beta.7");
  EXPECT_EQ(c.identifier, "com.corvek.velloran");
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_EQ(c.dev_url, "http://localhost:7322/");
  EXPECT_EQ(c.frontend_dist, "../../frontend/dist/corvek/browser");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Corvek Velloran");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1200, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(std::optional(900), std::optional(600)));
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_EQ(w.theme, "dark");
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.create && w.center && w.resizable && w.maximizable && w.minimizable && w.closable && w.focus &&
              w.visible && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.zoom_hotkeys_enabled ||
               w.javascript_disabled || w.incognito || w.devtools.value_or(false));

  // The updater's section: one endpoint with the path template, and the
  // project's public key, 152 characters that decode to a key file.
  const Json& updater = c.plugins.at("updater");
  EXPECT_EQ(c.plugins.size(), 1u);
  const std::string endpoint = updater.at("endpoints").at(0);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/update/stable/{{target}}/{{arch}}/{{current_version}}"));
  const std::string pubkey = updater.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(decode_base64_strict(pubkey)->starts_with("untrusted comment: minisign public key "));
  EXPECT_TRUE(parse_minisign_key(pubkey));
  EXPECT_EQ(updater.at("windows").at("installMode"), "quiet");

  const PackageIdentity& p = context->package;
  EXPECT_EQ(p.name, "Corvek Velloran");
  EXPECT_EQ(p.version.to_string(), "1.0.0-beta.7");
  EXPECT_EQ(std::make_tuple(p.version.major, p.version.minor, p.version.patch), std::make_tuple(1u, 0u, 0u));
  EXPECT_EQ(p.version.pre, (std::vector<std::string>{"beta", "7"}));
  EXPECT_EQ(p.authors, "Corvek");
  EXPECT_EQ(p.description,
            "Corvek Velloran — a visual canvas for designing, debugging, and deploying multi-agent AI workflows.");
  EXPECT_EQ(p.package_name, "corvek-velloran");
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->access.allowed.size(), 102u);
}

TEST(Configuration, SemanticVersionsOrderAsTheFormatSays) {
  const std::vector<std::string> ascending = {"0.9.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.7",  "1.0.0-beta.11",
                                              "1.0.0-rc.1", "1.0.0",        "1.0.1",         "1.10.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = SemVer::parse(ascending[i]);
    const auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0"));
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-beta..1", "1.0.0-01", "v1.0.0", "", "1.0.x"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// The application icons in icons/ as the configuration lists them.
TEST(Configuration, TheApplicationIconsExist) {
  const auto icons = std::filesystem::path(std::getenv("VELLORAN_TEST_DATA")) / ".." / "icons";
  auto read = [&](const char* name) {
    std::ifstream in(icons / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto png_width = [](const std::string& png) {
    return png.size() > 24 && png.starts_with("\x89PNG")
               ? (static_cast<unsigned char>(png[18]) << 8) | static_cast<unsigned char>(png[19])
               : -1;
  };
  EXPECT_EQ(png_width(read("32x32.png")), 32);
  EXPECT_EQ(png_width(read("128x128.png")), 128);
  EXPECT_EQ(png_width(read("128x128@2x.png")), 256);
  EXPECT_TRUE(read("icon.icns").starts_with("icns"));
  // An ICO of six images, the 32-pixel one first.
  const std::string ico = read("icon.ico");
  ASSERT_GT(ico.size(), 22u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_EQ(static_cast<unsigned char>(ico[4]), 6);
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
}

}  // namespace
}  // namespace velloran
