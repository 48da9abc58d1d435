// Start-up and the compiled-in configuration: exit codes and messages of
// the start-up failures, the window closing, and the configuration's values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/run.hpp"
#include "process/child_process.hpp"
#include "shell/minisign.hpp"
#include "shell/shell_fixture.hpp"
#include "support/other_user.hpp"
#include "support/small_disk.hpp"
#include "util/base64.hpp"
#include "util/task_pool.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

using testing::SmallDisk;
using testing::TempDir;

class Startup : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the test binary rather
  // than a fork of this one, so the child does not inherit threads such as the shared task pool's
  // in the middle of their work.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Startup, AFailingContextThreadEndsWith101AndNoWindow) {
  RunOptions options;
  // The replaced builder fails at once, so no window is built and the run ends with the builder's
  // message followed by the panic line.
  options.build_context = [](UiAssetSet) -> std::expected<AppContext, std::string> {
    return std::unexpected(std::string("broken configuration"));
  };
  // _exit hands the run's return value straight to the death-test check as the exit code and skips
  // the child's static destructors; the pattern allows any text between the cause and the panic
  // line, and $ ties the panic line to the end of the output.
  EXPECT_EXIT(::_exit(run_application(std::move(options))), ::testing::ExitedWithCode(101),
              "broken configuration(.|\n)*the generated Webshell `Context` panicked during creation\n$");
}

TEST_F(Startup, AContextThreadThatCannotStartEndsWith101) {
  RunOptions options;
  // 1 << 46 bytes is 64 TiB of stack, so creating the context thread fails and the message carries
  // the system's error text and number.
  options.context_stack_bytes = std::size_t(1) << 46;  // more address space than there is
  EXPECT_EXIT(::_exit(run_application(std::move(options))), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n$");
}

TEST_F(Startup, NoDisplayEndsWith101) {
  TempDir data;
  // Both display variables are cleared inside the child only, so GTK has no display to open while
  // the test's own environment stays as it was.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        RunOptions options;
        options.shell.data_dir = data.path();
        ::_exit(run_application(std::move(options)));
      },
      ::testing::ExitedWithCode(101),
      "error while running the Corvek Velloran application: failed to initialise GTK: no display could be opened\n$");
}

// Closing the window ends the process with 0, also while a task still runs.
// The data folder, missing at the start, is made private.
TEST_F(Startup, ClosingTheWindowEndsWith0WhileATaskRuns) {
  TempDir data;
  // Two levels below the temporary folder, so the run must make both share and the identifier
  // folder; the check below wants each at mode 0700.
  const std::filesystem::path folder = data.path() / "share" / "com.corvek.velloran";
  // Inside the child, exit code 3 replaces the application's code when either folder lacks mode
  // 0700, so a wrong mode fails the expectation of 0.
  EXPECT_EXIT(
      {
        TaskPool::shared().spawn([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        RunOptions options;
        options.shell.data_dir = folder;
        options.shell.on_webview = [](WebKitWebView* view) {
          // The unary plus turns the capture-less lambda into a plain function pointer that
          // G_CALLBACK can cast; the window is closed from the page's finished load while the
          // hour-long task still sleeps in the pool.
          g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                             // Only the finished event closes the window; the page's earlier load
                             // events pass through.
                             if (e == WEBKIT_LOAD_FINISHED)
                               gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))));
                           }),
                           nullptr);
        };
        const int code = run_application(std::move(options));
        const bool made_private = std::filesystem::status(folder).permissions() == std::filesystem::perms(0700) &&
                                  std::filesystem::status(folder.parent_path()).permissions() ==
                                      std::filesystem::perms(0700);
        ::_exit(made_private ? code : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// How the built application ended and what it wrote to standard error.
struct AppRun {
  std::optional<ExitStatus> status;  // none: it was still running after the wait, and was ended
  std::string stderr_text;
};

// Runs the application with `env` laid over the test's environment, as the
// unprivileged user 65534 when `unprivileged`.
AppRun run_app(const std::vector<std::pair<std::string, std::string>>& env, bool unprivileged) {
  ChildOptions options;
  // VELLORAN_APP names the built application; without it there is nothing to run, so the helper
  // throws instead of returning an empty run.
  const char* app = std::getenv("VELLORAN_APP");
  if (app == nullptr) throw std::runtime_error("VELLORAN_APP is not set");
  // The build tree may lie in a folder the other user cannot enter: that
  // user runs a copy.
  std::optional<TempDir> copy_dir;
  if (unprivileged) {
    copy_dir.emplace();
    // as_user gives the full command that runs the copy as the other user: its first element
    // becomes the program and the rest its arguments. The copy lives in copy_dir until the
    // function returns.
    std::vector<std::string> argv = testing::as_user(testing::kAppUid,
                                                     {testing::runnable_copy(app, copy_dir->path()).string()});
    options.program = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
  } else {
    options.program = app;
  }
  options.env = env;
  // Standard error is piped so that its text can be collected and its closing taken as the sign
  // that the process is exiting.
  options.stderr_mode = Stdio::pipe;
  auto child = ChildProcess::start(options);
  if (!child) throw std::runtime_error(child.error());
  const UniqueFd err = child->take_stderr();
  AppRun run;
  // One 30-second deadline covers every read; each poll waits only for the time still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  bool ended = false;  // its standard error closed: it is exiting
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    pollfd p{err.get(), POLLIN, 0};
    // poll returns 0 at the deadline and a negative value on error; either way the loop stops with
    // ended still false.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(err.get(), buf, sizeof buf);
    // A read of 0 is end of file, meaning the application closed its standard error; a failed read
    // ends the loop the same way.
    if (n <= 0) {
      ended = true;
      break;
    }
    run.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  // A child whose standard error did not close before the deadline is killed, and its status is
  // left empty.
  if (!ended) (void)child->kill(SIGKILL);
  auto status = child->wait();
  // The status is kept only when the child ended by itself and waiting on it succeeded.
  if (ended && status) run.status = *status;
  return run;
}

// A data folder that cannot be made or written ends the start-up as a
// failure to build the application does: exit code 101 and a message that
// names the folder and the cause, with no window opened.
TEST(StartupDataFolder, AnUnusableDataFolderEndsWith101) {
  TempDir dir;
  // Mode 0755 lets user 65534 pass through the temporary folder to reach each case's folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));  // the other user may pass through
  // Switching users needs root, so the cases that run the application as another user can run only
  // when root is true.
  const bool root = !testing::cannot_switch_users();
  // Each case builds its folder; the application then runs with XDG_DATA_HOME set to it and must
  // name XDG_DATA_HOME/com.corvek.velloran and the expected cause.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // gives XDG_DATA_HOME
    bool unprivileged = false;
    std::string cause;
  };
  // The small disk lives outside the case's lambda so that it stays in place until the whole test
  // ends.
  std::optional<SmallDisk> disk;
  const std::string id = "com.corvek.velloran";
  const std::vector<Case> cases = {
      {"a file",
       [&] {
         // The identifier path is made a plain file, so the application finds a file where its
         // folder should be.
         testing::write_file(dir / "file" / id, "not a folder");
         return (dir / "file").string();
       },
       false, "Not a directory (os error 20)"},
      {"a folder the user cannot write",
       [&] {
         // The identifier folder already exists, made by the test's user; the application, run as
         // user 65534, gets Permission denied from it.
         std::filesystem::create_directories(dir / "ro" / id);
         return (dir / "ro").string();
       },
       true, "Permission denied (os error 13)"},
      {"under a folder the user cannot write",
       [&] {
         // Only the parent is made here, so the application must create the identifier folder
         // itself inside a folder it cannot write.
         std::filesystem::create_directories(dir / "ro-parent");
         return (dir / "ro-parent").string();
       },
       true, "Permission denied (os error 13)"},
      {"on a full disk",
       [&] {
         // A disk of 1 << 20 bytes, 1 MiB; when it cannot be set up, the case returns an empty
         // string and is skipped.
         disk.emplace(dir / "full", 1 << 20);
         if (disk->unavailable()) return std::string();
         std::filesystem::create_directories(disk->path() / id);
         const UniqueFd filler(::open((disk->path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         const std::string block(64 * 1024, 'f');
         // Writes 64 KiB blocks until a write fails because the disk is full; fsync then pushes
         // the data out so that the space is taken before the application starts.
         while (::write(filler.get(), block.data(), block.size()) > 0) {
         }
         ::fsync(filler.get());
         return disk->path().string();
       },
       false, "No space left on device (os error 28)"},
      // In a shared folder such as /tmp, where another user may make the
      // folder first.
      {"another user's folder in a shared folder",
       [&] {
         std::filesystem::create_directories(dir / "shared" / id);
         // 01777 makes the folder writable by everyone with the sticky bit set, as /tmp is; the
         // identifier folder inside it is given to the other user.
         std::filesystem::permissions(dir / "shared", std::filesystem::perms(01777));
         std::filesystem::permissions(dir / "shared" / id, std::filesystem::perms(0777));
         EXPECT_EQ(::chown((dir / "shared" / id).c_str(), testing::kOtherUid, testing::kOtherUid), 0);
         return (dir / "shared").string();
       },
       true, fmt::format("it belongs to user {}", testing::kOtherUid)},
      {"a folder of the user's that others may write",
       [&] {
         std::filesystem::create_directories(dir / "open" / id);
         std::filesystem::permissions(dir / "open" / id, std::filesystem::perms(0777));
         // Here the folder belongs to the application's own user, so the cause reported is its
         // mode 0777, not its owner.
         EXPECT_EQ(::chown((dir / "open" / id).c_str(), testing::kAppUid, testing::kAppUid), 0);
         return (dir / "open").string();
       },
       true, "other users may write to it"},
      {"a folder another user may write through its access list",
       [&] {
         std::filesystem::create_directories(dir / "acl" / id);
         // Mode 0700 alone lets no one else write; the access-list entry added next grants the
         // other user rwx, and the application must still refuse the folder.
         std::filesystem::permissions(dir / "acl" / id, std::filesystem::perms(0700));
         EXPECT_EQ(testing::setfacl(dir / "acl" / id, {"-m", fmt::format("u:{}:rwx", testing::kOtherUid)}),
                   std::nullopt);
         return (dir / "acl").string();
       },
       false, "other users may write to it"},
  };
  // Skipped cases are remembered so that the test reports a skip only after every case it could
  // run has been checked.
  bool skipped = false;
  for (const Case& c : cases) {
    if (c.unprivileged && !root) {
      skipped = true;
      continue;
    }
    const std::string xdg = c.make();
    // Only the full-disk case returns an empty string, and only when its disk is unavailable.
    if (xdg.empty()) {
      skipped = true;
      continue;
    }
    const AppRun run = run_app({{"XDG_DATA_HOME", xdg}}, c.unprivileged);
    // An empty status means the application was still running after 30 seconds, so it started
    // instead of failing.
    ASSERT_TRUE(run.status) << c.name << ": the application started";
    EXPECT_EQ(run.status->code, 101) << c.name;
    EXPECT_THAT(run.stderr_text,
                ::testing::HasSubstr(fmt::format("error while running the Corvek Velloran application: the data "
                                                 "folder {}/{} cannot be used: {}\n",
                                                 xdg, id, c.cause)))
        << c.name;
  }

  // A relative HOME would put the data wherever the process started.
  const AppRun relative = run_app({{"XDG_DATA_HOME", ""}, {"HOME", "some/home"}}, false);
  ASSERT_TRUE(relative.status);
  EXPECT_EQ(relative.status->code, 101);
  EXPECT_THAT(relative.stderr_text, ::testing::HasSubstr("error while running the Corvek Velloran application: the "
                                                         "data folder cannot be found: HOME is a relative path "
                                                         "(some/home)\n"));
  if (skipped) GTEST_SKIP() << "the cases of another user and of a full disk need root";
}

TEST(Configuration, TheCompiledInValues) {
  // Builds the same context the application does, from the assets compiled into it.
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
  // devtools is optional; value_or(false) counts an unset value as off.
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.zoom_hotkeys_enabled ||
               w.javascript_disabled || w.incognito || w.devtools.value_or(false));

  // The updater's section: one endpoint with the path template, and the
  // project's public key, 152 characters that decode to a key file.
  const Json& updater = c.plugins.at("updater");
  EXPECT_EQ(c.plugins.size(), 1u);
  // Only the first endpoint is read, and the placeholders in double braces appear there
  // unexpanded.
  const std::string endpoint = updater.at("endpoints").at(0);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/update/stable/{{target}}/{{arch}}/{{current_version}}"));
  const std::string pubkey = updater.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  // The key text is itself base64 of a minisign key file whose first line is the untrusted
  // comment, and parse_minisign_key must also accept the whole string.
  EXPECT_TRUE(decode_base64_strict(pubkey)->starts_with("untrusted comment: minisign public key "));
  EXPECT_TRUE(parse_minisign_key(pubkey));
  EXPECT_EQ(updater.at("windows").at("installMode"), "quiet");

  const PackageIdentity& p = context->package;
  EXPECT_EQ(p.name, "Corvek Velloran");
  EXPECT_EQ(p.version.to_string(), "1.0.0-beta.7");
  // The version 1.0.0-beta.7 splits into major 1, minor 0 and patch 0, with the pre-release parts
  // beta and 7.
  EXPECT_EQ(std::make_tuple(p.version.major, p.version.minor, p.version.patch), std::make_tuple(1u, 0u, 0u));
  EXPECT_EQ(p.version.pre, (std::vector<std::string>{"beta", "7"}));
  EXPECT_EQ(p.authors, "Corvek");
  EXPECT_EQ(p.description,
            "Corvek Velloran — a visual canvas for designing, debugging, and deploying multi-agent AI workflows.");
  EXPECT_EQ(p.package_name, "corvek-velloran");
  // 4096 bytes of RGBA hold 1024 pixels at four bytes each.
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->access.allowed.size(), 102u);
}

TEST(Configuration, SemanticVersionsOrderAsTheFormatSays) {
  // Each entry must be below the next: alpha before alpha.1 (fewer parts first), alpha.1 before
  // alpha.beta (a number before a word), beta.7 before beta.11 (numbers compared as numbers),
  // every pre-release before 1.0.0, and 1.0.1 before 1.10.0.
  const std::vector<std::string> ascending = {"0.9.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.7",  "1.0.0-beta.11",
                                              "1.0.0-rc.1", "1.0.0",        "1.0.1",         "1.10.0"};
  // Compares each neighbouring pair; the order is transitive, so the pairs cover the whole list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = SemVer::parse(ascending[i]);
    const auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after + plays no part in equality.
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0"));
  // Refused: too few or too many parts, a leading zero, an empty pre-release or pre-release part,
  // a v prefix, empty text and a part that is not a number.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-beta..1", "1.0.0-01", "v1.0.0", "", "1.0.x"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// The application icons in icons/ as the configuration lists them.
TEST(Configuration, TheApplicationIconsExist) {
  // The icons folder is the sibling of the test data folder.
  const auto icons = std::filesystem::path(std::getenv("VELLORAN_TEST_DATA")) / ".." / "icons";
  auto read = [&](const char* name) {
    std::ifstream in(icons / name, std::ios::binary);
    // A missing file reads as an empty string, which every check below then fails.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto png_width = [](const std::string& png) {
    // Reads the low two bytes of the PNG header's big-endian width; files of 24 bytes or fewer, or
    // without the signature, give -1.
    return png.size() > 24 && png.starts_with("\x89PNG")
               ? (static_cast<unsigned char>(png[18]) << 8) | static_cast<unsigned char>(png[19])
               : -1;
  };
  EXPECT_EQ(png_width(read("32x32.png")), 32);
  EXPECT_EQ(png_width(read("128x128.png")), 128);
  // The @2x icon of the 128-pixel size is 256 wide: the bytes 0x01 and 0x00 give (1 << 8) | 0 =
  // 256.
  EXPECT_EQ(png_width(read("128x128@2x.png")), 256);
  EXPECT_TRUE(read("icon.icns").starts_with("icns"));
  // An ICO of six images, the 32-pixel one first.
  const std::string ico = read("icon.ico");
  // More than 22 bytes, so that indexes 4 and 6 below lie inside the string.
  ASSERT_GT(ico.size(), 22u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_EQ(static_cast<unsigned char>(ico[4]), 6);
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
}

}  // namespace
}  // namespace velloran
