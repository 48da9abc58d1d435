// Every command through the driver when no usable Secret Service answers:
// no session bus, a bus without the service, a keyring without a default
// collection, a locked one, one that hangs. Each fails with the store's
// clear message at once, prompts nobody, writes nothing to standard error and
// stores nothing anywhere else. Each case runs its own throw-away bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "support/driver_process.hpp"
#include "support/run_child.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace velloran::testing {
namespace {

const std::string kNoAccess = "Could not read the OS keychain: Couldn't access platform secure storage: ";
// What each message then tells the user to do.
const std::string kStart =
    "; start a keyring that offers the Secret Service, such as gnome-keyring or KeePassXC with its Secret Service "
    "integration on, then try again";
const std::string kUnlock = "; unlock it in the keyring (Seahorse, KeePassXC or the desktop's own), then try again";
const std::string kMake = "; create a keyring and make it the default one (in Seahorse or KeePassXC), then try again";

// A private bus, with gnome-keyring on it unless `mode` says otherwise.
class ThrowAwaySecretService {
 public:
  explicit ThrowAwaySecretService(const std::string& mode = {}) : dir((root_ / "service").string()) {
    std::vector<std::string> argv{script(), "start", dir};
    if (!mode.empty()) argv.push_back(mode);
    const auto r = run_child(argv);
    if (r.status != 0) throw std::runtime_error("the throw-away Secret Service did not start: " + r.err);
    address = "unix:path=" + dir + "/bus";
  }
  ~ThrowAwaySecretService() { run_child({script(), "stop", dir}); }
  ThrowAwaySecretService(const ThrowAwaySecretService&) = delete;
  ThrowAwaySecretService& operator=(const ThrowAwaySecretService&) = delete;

  pid_t keyring_pid() const {
    std::ifstream in(dir + "/keyring.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // The environment that points a child at this bus only.
  std::vector<std::string> env() const { return {"DBUS_SESSION_BUS_ADDRESS=" + address, "-XDG_RUNTIME_DIR"}; }

 private:
  static std::string script() { return dev_tools_dir() + "/secret-service.sh"; }

  TempDir root_;  // first member: made before and removed after the service

 public:
  std::string dir;
  std::string address;
};

struct Drive {
  std::vector<Json> replies;
  std::string err;
};

// Runs the driver over these calls (numbered from 1) to the end of input.
Drive drive(const std::vector<std::string>& env, const std::vector<Json>& calls,
            const std::vector<std::string>& options = {}) {
  std::string input;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json line = calls[i];
    line["id"] = i + 1;
    input += write_json(line) + "\n";
  }
  std::vector<std::string> argv{driver_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto r = run_child(argv, env, input);
  Drive d{{}, r.err};
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto parsed = parse_json(r.out.substr(start, nl - start))) d.replies.push_back(parsed->value);
  }
  return d;
}

Json call(const std::string& command, Json args = Json::object()) {
  return Json{{"command", command}, {"args", std::move(args)}};
}

// One call of each command, the removals by a blank value among them.
const std::vector<Json> kEveryCommand = {
    call("has_secret", {{"key", "mcp:srv:TOKEN"}}),
    call("set_secret", {{"key", "mcp:srv:TOKEN"}, {"value", "fake-never-stored"}}),
    call("set_secret", {{"key", "conn:conn-a:password"}, {"value", " "}}),
    call("has_provider_key", {{"provider", "openai"}}),
    call("set_provider_key", {{"provider", "anthropic"}, {"key", "fake-never-stored"}}),
    call("set_provider_key", {{"provider", "anthropic"}, {"key", ""}}),
    call("corvek_auth_token"),
};

// Every command failed with the no-access message and `detail` (or, when
// `detail` begins with "*", a detail that ends with the rest).
void expect_every_command_refused(const Drive& d, const std::string& detail) {
  ASSERT_EQ(d.replies.size(), kEveryCommand.size());
  for (const Json& reply : d.replies) {
    ASSERT_TRUE(reply.contains("error")) << write_json(reply);
    const std::string message = reply["error"].get<std::string>();
    if (detail.starts_with('*')) {
      EXPECT_TRUE(message.starts_with(kNoAccess)) << message;
      EXPECT_TRUE(message.ends_with(detail.substr(1))) << message;
      EXPECT_GT(message.size(), kNoAccess.size() + detail.size()) << message;
    } else {
      EXPECT_EQ(message, kNoAccess + detail);
    }
  }
  EXPECT_EQ(d.err, "");
}

TEST(UnreachableStore, NoSessionBus) {
  const auto d = drive({"-DBUS_SESSION_BUS_ADDRESS", "-XDG_RUNTIME_DIR"}, kEveryCommand);
  expect_every_command_refused(d, "no D-Bus session bus to reach the Secret Service on" + kStart);
}

TEST(UnreachableStore, BusThatIsGone) {
  const auto d = drive({"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vault-test-bus"}, kEveryCommand);
  expect_every_command_refused(d, "*" + kStart);
}

TEST(UnreachableStore, BusWithoutASecretService) {
  ThrowAwaySecretService service("--no-keyring");
  const auto d = drive(service.env(), kEveryCommand);
  expect_every_command_refused(d, "*" + kStart);
  EXPECT_NE(write_json(d.replies[0]).find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos);
}

TEST(UnreachableStore, KeyringWithoutADefaultCollection) {
  ThrowAwaySecretService service("--no-collection");
  expect_every_command_refused(drive(service.env(), kEveryCommand),
                               "the Secret Service has no default collection" + kMake);
}

TEST(UnreachableStore, LockedCollectionIsNeitherUnlockedNorTakenForEmpty) {
  ThrowAwaySecretService service;
  const auto stored = drive(service.env(), {call("set_secret", {{"key", "mcp:srv:TOKEN"}, {"value", "fake-v"}})});
  ASSERT_EQ(write_json(stored.replies.at(0)), R"({"id":1,"ok":null})");
  const auto locked = run_child({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                 "['/org/freedesktop/secrets/collection/login']"},
                                service.env());
  ASSERT_EQ(locked.status, 0) << locked.err;
  expect_every_command_refused(drive(service.env(), kEveryCommand),
                               "the Secret Service's default collection is locked" + kUnlock);
}

TEST(UnreachableStore, HangingServiceIsGivenUpOnInTime) {
  ThrowAwaySecretService service;
  const pid_t keyring = service.keyring_pid();
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  const auto d = drive(service.env(), kEveryCommand, {"--store-timeout-ms", "200"});
  ::kill(keyring, SIGCONT);
  expect_every_command_refused(d, "the Secret Service did not answer within 200 ms");
}

TEST(UnreachableStore, SessionBusFoundThroughTheRuntimeFolder) {
  // Without an address the bus in the runtime folder serves, as for any
  // program of the session.
  ThrowAwaySecretService service;
  const auto d = drive({"-DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + service.dir},
                       {call("has_secret", {{"key", "mcp:srv:TOKEN"}})});
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(write_json(d.replies[0]), R"({"id":1,"ok":false})");
}

}  // namespace
}  // namespace velloran::testing
