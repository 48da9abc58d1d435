// The secret and provider-key commands and the vault's services, in process
// over the in-memory store.
#include "vault/secret_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/secret_key_scheme.hpp"
#include "vault_fixture.hpp"

namespace velloran::testing {
namespace {

using Commands = MemoryVault;

TEST(SecretKeyScheme, KeyFormsJoinTheirPartsUnescaped) {
  EXPECT_EQ(SecretKeyScheme::mcp_server("srv-1", "API_TOKEN"), "mcp:srv-1:API_TOKEN");
  EXPECT_EQ(SecretKeyScheme::mcp_preset("github", "a:b"), "mcp:preset:github:a:b");
  EXPECT_EQ(SecretKeyScheme::connection("conn-a", "token"), "conn:conn-a:token");
  EXPECT_EQ(SecretKeyScheme::device_token, "corvek-auth:device-token");
}

TEST(CheckProvider, AcceptsExactlyTheEightIds) {
  for (const char* id : {"openai", "gemini", "ollama", "bedrock", "lmstudio", "trellune", "anthropic", "openrouter"}) {
    EXPECT_TRUE(check_provider(id)) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{"OpenAI", "openai ", " openai", "", "azure", "mcp:x", std::string("openai\0", 7)}) {
    EXPECT_EQ(check_provider(id), std::unexpected("Unknown provider '" + id + "'.")) << id;
  }
}

// read_connection_secret builds the key as conn:<id>:<name> without checking the id, so an id with
// spaces simply names an absent entry. A planted manifest whose count does not parse comes back as
// the vault's corrupt-manifest error.
TEST_F(Commands, ReadConnectionSecretReadsTheConnectionKeyUnchecked) {
  store->plant(id("conn:conn-a:pass:word"), "fake-conn-secret");
  EXPECT_EQ(read_connection_secret("conn-a", "pass:word"), present("fake-conn-secret"));
  EXPECT_EQ(read_connection_secret("not a valid id", "x"), absent());
  store->plant(id("conn:c:s"),
               "\x01"
               "corvek-chunks:x");
  EXPECT_EQ(read_connection_secret("c", "s"), failed("Stored key manifest is corrupt."));
}

// Every key here lacks an exact, case-sensitive mcp:, conn: or corvek-auth: prefix, so each
// command refuses it before reaching the store, and no store call is recorded. A bare prefix, or
// corvek-auth: followed by any name, passes the check and then reads as absent.
TEST_F(Commands, SecretCommandsAcceptOnlyPrefixedKeysAndTouchNothingElse) {
  store->record_calls();
  for (const std::string key : {"MCP:x", "openai", "", "mcp", "conn", "corvek-auth", " mcp:x"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(has_secret(key), std::unexpected(kPrefixMessage));
    EXPECT_EQ(set_secret(key, "fake-value"), std::unexpected(kPrefixMessage));
    EXPECT_EQ(set_secret(key, " "), std::unexpected(kPrefixMessage));
  }
  EXPECT_TRUE(store->calls().empty());
  for (const std::string key : {"mcp:", "conn:", "corvek-auth:", "corvek-auth:anything"}) {
    EXPECT_EQ(has_secret(key), false) << key;
  }
}

// Provider keys are stored under the bare id, e.g. user "trellune". Since has_secret demands a
// prefix, the generic secret commands cannot reach a provider entry, and the provider commands
// refuse prefixed keys.
TEST_F(Commands, ProviderCommandsAcceptOnlyProviderIds) {
  store->record_calls();
  EXPECT_EQ(set_provider_key("OpenAI", "fake-key"), std::unexpected(std::string("Unknown provider 'OpenAI'.")));
  EXPECT_EQ(has_provider_key("mcp:x"), std::unexpected(std::string("Unknown provider 'mcp:x'.")));
  EXPECT_TRUE(store->calls().empty());
  // The two families never meet.
  ASSERT_TRUE(ok(set_provider_key("trellune", "fake-trellune-key")));
  EXPECT_EQ(store->peek(id("trellune")), "fake-trellune-key");
  EXPECT_EQ(has_provider_key("trellune"), true);
  EXPECT_EQ(has_secret("trellune"), std::unexpected(kPrefixMessage));
}

// Only white space at the two ends of the value is trimmed, from the Unicode set, not just ASCII.
// Zero-width spaces inside the trimmed span stay, and the key itself is never trimmed, so
// "mcp:s:KEY " is a distinct entry.
TEST_F(Commands, SetTrimsUnicodeWhiteSpaceFromBothEndsOnly) {
  // Tab, line feed, NEL, no-break space, line separator, ideographic space;
  // the zero-width space is not white space.
  const std::string padded = "\t\n\xC2\x85\xC2\xA0 fake inner value\xE2\x80\xA8\xE3\x80\x80\r\n";
  ASSERT_TRUE(ok(set_secret("mcp:s:KEY", padded)));
  EXPECT_EQ(store->peek(id("mcp:s:KEY")), "fake inner value");
  ASSERT_TRUE(ok(set_provider_key("openai",
                                  " \xE2\x80\x8B"
                                  "fake-key\xE2\x80\x8B ")));
  EXPECT_EQ(store->peek(id("openai")),
            "\xE2\x80\x8B"
            "fake-key\xE2\x80\x8B");
  // The key is taken as given.
  ASSERT_TRUE(ok(set_secret("mcp:s:KEY ", "fake")));
  EXPECT_TRUE(store->peek(id("mcp:s:KEY ")));
}

// A value that trims to nothing deletes the entry instead of storing an empty string. A
// 5000-character value has five chunks plus a manifest, and all six go, leaving the store empty.
TEST_F(Commands, BlankValueRemovesTheValueWithItsChunks) {
  ASSERT_TRUE(ok(set_secret("conn:c:s", repeat("v", 5000))));
  EXPECT_EQ(has_secret("conn:c:s"), true);
  EXPECT_TRUE(ok(set_secret("conn:c:s", " \t\r\n ")));
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(has_secret("conn:c:s"), false);
  // Also when nothing was stored.
  EXPECT_TRUE(ok(set_secret("conn:c:s", "")));
  ASSERT_TRUE(ok(set_provider_key("gemini", "fake-key")));
  ASSERT_TRUE(ok(set_provider_key("gemini", "\n")));
  EXPECT_EQ(has_provider_key("gemini"), false);
}

// An empty value that is present counts as present. For a chunked value has_secret also fetches
// the chunks, so erasing chunk 3 of the five turns the answer into the missing-chunk error.
TEST_F(Commands, HasSecretIsTrueForEmptyAndChunkedValuesAndFailsOnAMissingChunk) {
  store->plant(id("mcp:empty"), "");
  EXPECT_EQ(has_secret("mcp:empty"), true);
  ASSERT_TRUE(ok(set_secret("conn:c:s", repeat("v", 5000))));
  EXPECT_EQ(has_secret("conn:c:s"), true);
  store->erase(id(chunk_key("conn:c:s", 3)));
  EXPECT_EQ(has_secret("conn:c:s"), std::unexpected(std::string("A stored key chunk is missing.")));
}

// corvek_auth_token reads the corvek-auth:device-token key, which set_secret trims like any other
// value.
TEST_F(Commands, AuthTokenIsNullUntilStoredThenTheTrimmedToken) {
  EXPECT_EQ(corvek_auth_token(), absent());
  ASSERT_TRUE(ok(set_secret("corvek-auth:device-token", "  fake-device-token\n")));
  EXPECT_EQ(corvek_auth_token(), present("fake-device-token"));
  // A fault with an empty user matches that operation on any key. The store's error text is
  // wrapped with the vault's read prefix.
  store->add_fault({EntryOp::get, "", no_storage_access("gone")});
  EXPECT_EQ(corvek_auth_token(),
            failed("Could not read the OS keychain: Couldn't access platform secure storage: gone"));
}

// 2500 characters make three chunks. Replacing the value first removes chunk 0, so the injected
// removal fault stops the write, and its message reaches the command with only the vault's prefix
// added.
TEST_F(Commands, VaultFailuresReachTheCommandsUnchanged) {
  ASSERT_TRUE(ok(set_secret("mcp:s:k", repeat("v", 2500))));
  store->add_fault({EntryOp::remove, chunk_key("mcp:s:k", 0), platform_failure("injected")});
  EXPECT_EQ(
      set_secret("mcp:s:k", "new"),
      std::unexpected(std::string("Could not remove a stored key chunk: Platform secure storage failure: injected")));
  store->add_fault({EntryOp::set, "", platform_failure("injected")});
  EXPECT_EQ(set_provider_key("ollama", "fake-key"),
            std::unexpected(std::string("Could not store the key: Platform secure storage failure: injected")));
}

}  // namespace
}  // namespace velloran::testing
