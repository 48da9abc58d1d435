// The sign-in in a real browser: headless Chromium, Debian's package, follows
// a consent page's link to the redirect URI of a listener of the headless
// driver while it opens spare connections on the way (fixtures/
// browser_sign_in.mjs drives it). Runs in a network namespace of its own,
// where one can be made, so that no page reaches the network.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_environment.hpp"
#include "process/child_process.hpp"
#include "process/pipe_io.hpp"
#include "support/driver_process.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  auto found = find_program(program, path ? path : kDefaultPath);
  if (!found) return std::nullopt;
  return *found;
}

bool succeeds(const std::string& program, const std::vector<std::string>& args) {
  auto child = ChildProcess::start({.program = program, .args = args});
  return child && child->wait() == ExitStatus{.code = 0};
}

// The command line that runs `command` with only a loopback network of its
// own: as root a plain network namespace, else one inside a user namespace;
// as it stands where neither can be made.
std::vector<std::string> loopback_only(const std::vector<std::string>& command) {
  const std::string bring_up_loopback = "ip link set lo up && exec \"$0\" \"$@\"";
  for (const char* flags : {"-n", "-rn"}) {
    if (!succeeds("unshare", {flags, "true"})) continue;
    std::vector<std::string> wrapped = {"unshare", flags, "sh", "-c", bring_up_loopback};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
  }
  return command;
}

TEST(OAuthBrowser, ChromiumSignsInWhileItOpensSpareConnections) {
  const auto chromium = on_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian's package chromium)";
  const char* npm_dir = std::getenv("VELLORAN_BROWSER_NPM");
  ASSERT_TRUE(npm_dir && fs::exists(fs::path(npm_dir) / "node_modules" / "playwright-core"))
      << "run through ctest: playwright-core is installed by its setup";
  const char* data = std::getenv("VELLORAN_TEST_DATA");
  const std::string script = (fs::path(data ? data : "tests") / "oauth" / "fixtures" / "browser_sign_in.mjs").string();

  std::vector<std::string> args = {"120"};  // one bound for the whole run, whatever hangs
  for (auto& arg : loopback_only({"node", script, testing::driver_path(), *chromium, npm_dir})) {
    args.push_back(std::move(arg));
  }
  auto child = ChildProcess::start({.program = "timeout", .args = args, .stdout_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error();
  UniqueFd out = child->take_stdout();
  LineReader reader(out.get());
  std::vector<Json> outcomes;
  while (auto line = reader.next_line()) {
    if (!*line) break;
    auto parsed = parse_json(**line);
    ASSERT_TRUE(parsed) << **line;
    outcomes.push_back(parsed->value);
  }
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0}));

  const std::vector<std::string> states = {"s-hover", "s-hint"};
  ASSERT_EQ(outcomes.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const Json& o = outcomes[i];
    SCOPED_TRACE(write_json(o));
    ASSERT_TRUE(o.contains("reply"));
    EXPECT_EQ(
        o["reply"],
        Json({{"code", "code-" + states[i]}, {"state", states[i]}, {"error", nullptr}, {"errorDescription", nullptr}}));
    EXPECT_EQ(o["title"], "Connected");
    EXPECT_EQ(o["heading"], "Connected");
  }
}

}  // namespace
}  // namespace velloran
