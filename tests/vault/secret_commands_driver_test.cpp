// The five commands end to end through the driver: their arguments, the key
// families, trimming, and that only corvek_auth_token hands a value back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/driver_process.hpp"
#include "support/run_child.hpp"
#include "util/json.hpp"
#include "vault_fixture.hpp"

namespace velloran::testing {
namespace {

// Sends one command to the driver and drops the reply's id so replies compare equal across calls.
// The result is written with sorted keys for comparison as text.
std::string reply_text(DriverProcess& driver, const std::string& command, const Json& args = Json::object()) {
  Json reply = driver.call(command, args);
  reply.erase("id");
  return write_json(reply);
}

// An error reply is an object whose only member is error.
std::string error_of(const std::string& message) { return write_json(Json{{"error", message}}); }

TEST(SecretCommandsDriver, ArgumentsAreReadByKeyInOrder) {
  // The memory store keeps these tests away from any system keyring.
  DriverProcess driver({"--store=memory"});
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Each error names the first argument that is missing or mistyped, in the order the command
  // checks its keys. set_secret reports key before value, and set_provider_key reports key before
  // provider, even when the other argument is present.
  const std::vector<Case> cases = {
      {"has_secret", Json::object(),
       "invalid args `key` for command `has_secret`: command has_secret missing required key key"},
      {"has_secret",
       {{"key", nullptr}},
       "invalid args `key` for command `has_secret`: invalid type: null, expected a string"},
      {"set_secret",
       {{"value", "fake"}},
       "invalid args `key` for command `set_secret`: command set_secret missing required key key"},
      {"set_secret",
       {{"key", 5}, {"value", 7}},
       "invalid args `key` for command `set_secret`: invalid type: integer `5`, expected a string"},
      {"set_secret",
       {{"key", "mcp:x"}},
       "invalid args `value` for command `set_secret`: command set_secret missing required key value"},
      {"has_provider_key",
       {{"provider", Json::array({"openai"})}},
       "invalid args `provider` for command `has_provider_key`: invalid type: list, expected a string"},
      {"set_provider_key",
       {{"provider", "openai"}},
       "invalid args `key` for command `set_provider_key`: command set_provider_key missing required key key"},
      {"set_provider_key",
       {{"key", "fake"}},
       "invalid args `provider` for command `set_provider_key`: command set_provider_key missing required key "
       "provider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(driver, c.command, c.args), error_of(c.error)) << c.command << " " << write_json(c.args);
  }
  // No arguments to read: anything given is ignored.
  EXPECT_EQ(reply_text(driver, "corvek_auth_token", {{"key", "mcp:x"}}), R"({"ok":null})");
}

TEST(SecretCommandsDriver, KeyFamiliesStaySeparate) {
  DriverProcess driver({"--store=memory"});
  // The prefix check is case-sensitive: "MCP:x" is refused, while "mcp:" with nothing after it is
  // accepted and simply reported as not stored.
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", "MCP:x"}}), error_of(kPrefixMessage));
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", "mcp:"}}), R"({"ok":false})");
  // Provider names are case-sensitive as well.
  EXPECT_EQ(reply_text(driver, "set_provider_key", {{"provider", "OpenAI"}, {"key", "fake-key"}}),
            error_of("Unknown provider 'OpenAI'."));
  EXPECT_EQ(reply_text(driver, "has_provider_key", {{"provider", "openai"}}), R"({"ok":false})");

  // A provider key is not reachable through the generic secret commands: the bare provider name
  // fails the prefix check for both reads and writes.
  EXPECT_EQ(reply_text(driver, "set_provider_key", {{"provider", "trellune"}, {"key", "fake-key"}}), R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "has_provider_key", {{"provider", "trellune"}}), R"({"ok":true})");
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", "trellune"}}), error_of(kPrefixMessage));
  EXPECT_EQ(reply_text(driver, "set_secret", {{"key", "trellune"}, {"value", "other"}}), error_of(kPrefixMessage));

  // A 5000-byte value is accepted under a conn: key, and that key is unknown as a provider name.
  EXPECT_EQ(reply_text(driver, "set_secret", {{"key", "conn:conn-a:token"}, {"value", std::string(5000, 'v')}}),
            R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", "conn:conn-a:token"}}), R"({"ok":true})");
  EXPECT_EQ(reply_text(driver, "has_provider_key", {{"provider", "conn:conn-a:token"}}),
            error_of("Unknown provider 'conn:conn-a:token'."));
}

TEST(SecretCommandsDriver, ValuesAreTrimmedAndBlankOnesRemove) {
  DriverProcess driver({"--store=memory"});
  // Before any token is stored, the command answers ok null rather than an error.
  EXPECT_EQ(reply_text(driver, "corvek_auth_token"), R"({"ok":null})");
  // The value is stored trimmed of the white space around it, as the token read below shows.
  EXPECT_EQ(reply_text(driver, "set_secret",
                       {{"key", "corvek-auth:device-token"}, {"value", "\xE3\x80\x80 fake-device-token\t\n"}}),
            R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "corvek_auth_token"), R"({"ok":"fake-device-token"})");
  // A value that is blank after trimming removes the entry, so the token reads null and has_secret
  // reports false.
  EXPECT_EQ(reply_text(driver, "set_secret", {{"key", "corvek-auth:device-token"}, {"value", " \r\n\t"}}),
            R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "corvek_auth_token"), R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", "corvek-auth:device-token"}}), R"({"ok":false})");
  // Blank removes also when nothing was stored.
  EXPECT_EQ(reply_text(driver, "set_provider_key", {{"provider", "bedrock"}, {"key", "  "}}), R"({"ok":null})");
}

TEST(SecretCommandsDriver, NoCommandButTheTokenHandsAValueBack) {
  DriverProcess driver({"--store=memory"});
  // A distinctive fake value, so any reply that contains it must have handed it back.
  const std::string fake = "fake-value-7f3c";
  // Every command other than the token read is called, with both succeeding and failing arguments.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"set_secret", {{"key", "mcp:srv:TOKEN"}, {"value", fake}}},
      {"has_secret", {{"key", "mcp:srv:TOKEN"}}},
      {"set_secret", {{"key", "conn:conn-a:pw"}, {"value", fake + std::string(3000, 'x')}}},
      {"has_secret", {{"key", "conn:conn-a:pw"}}},
      {"set_secret", {{"key", "bad-key"}, {"value", fake}}},
      {"set_provider_key", {{"provider", "openai"}, {"key", fake}}},
      {"set_provider_key", {{"provider", "not-a-provider"}, {"key", fake}}},
      {"has_provider_key", {{"provider", "openai"}}},
      {"set_secret", {{"key", "corvek-auth:device-token"}, {"value", fake}}},
  };
  for (const auto& [command, args] : calls) {
    const std::string reply = reply_text(driver, command, args);
    // The whole reply text is searched, error messages included.
    EXPECT_EQ(reply.find(fake), std::string::npos) << command << " handed the value back";
  }
  // After all the calls above, the token command still returns the value that was stored last
  // under the device-token key.
  EXPECT_EQ(reply_text(driver, "corvek_auth_token"), R"({"ok":")" + fake + R"("})");
}

TEST(SecretCommandsDriver, DefaultStoreIsTheSecretService) {
  // The test fails rather than skips when the variable is unset, so a run without the service
  // cannot pass silently.
  if (std::getenv("VELLORAN_TEST_SECRET_SERVICE") == nullptr) {
    GTEST_FAIL() << "run the tests through tools/dev/with-services.sh, which starts a throw-away Secret Service";
  }
  // The process id in the key keeps concurrent runs from touching each other's entries.
  const std::string key = "mcp:driver-test-" + std::to_string(::getpid()) + ":TOKEN";
  DriverProcess driver;
  EXPECT_EQ(reply_text(driver, "set_secret", {{"key", key}, {"value", " fake-driver-value "}}), R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", key}}), R"({"ok":true})");
  // The stored value is read back outside the driver through secret-tool. It must equal the
  // trimmed value exactly, with no trailing newline.
  const auto seen = run_child({"secret-tool", "lookup", "service", "corvek-velloran", "username", key});
  EXPECT_TRUE(seen.out == "fake-driver-value");
  // An empty value removes the entry, leaving nothing behind in the service.
  EXPECT_EQ(reply_text(driver, "set_secret", {{"key", key}, {"value", ""}}), R"({"ok":null})");
  EXPECT_EQ(reply_text(driver, "has_secret", {{"key", key}}), R"({"ok":false})");
}

}  // namespace
}  // namespace velloran::testing
