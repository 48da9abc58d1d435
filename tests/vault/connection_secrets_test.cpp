/*
 * Tests resolve_connection_secrets against an in-memory vault. Names are trimmed, and blank or
 * repeated names are skipped. Values come back as stored. The id is validated only when some
 * non-blank name needs reading, and the first missing or unreadable secret ends the call. Also
 * checks that redaction_list orders values longest first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/printers.hpp"
#include "vault/connection_secrets.hpp"
#include "vault/vault_fixture.hpp"

namespace velloran {
namespace {

using Names = std::vector<std::string>;

class ConnectionSecretsTest : public testing::MemoryVault {
 protected:
  // Plants the value under the conn:<id>:<name> entry, which is the entry the resolver reads.
  void store_secret(std::string_view id, std::string_view name, std::string value) {
    store->plant(MemoryVault::id("conn:" + std::string(id) + ":" + std::string(name)), std::move(value));
  }
  static auto resolve(std::string_view id, const Names& names) { return resolve_connection_secrets(id, names); }
  static CommandError invalid_id(std::string_view id) {
    return config_error("Invalid connection id \"" + std::string(id) +
                        "\": expected conn- followed by 1 to 64 of A-Z a-z 0-9 _ -.");
  }
};

TEST_F(ConnectionSecretsTest, ReadsTrimmedNamesValuesAsStored) {
  store_secret("conn-a_B-9", "apiKey", "  spaced value  ");
  store_secret("conn-a_B-9", "user", "alice");
  // " apiKey\t" is trimmed to apiKey, the empty name is skipped, and the repeated user is read
  // once, leaving two entries.
  auto r = resolve("conn-a_B-9", {" apiKey\t", "", "user", "user"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ConnectionSecrets{{"apiKey", "  spaced value  "}, {"user", "alice"}}));
}

TEST_F(ConnectionSecretsTest, EmptyListNeedsNoIdAndReadsNothing) {
  store->record_calls();
  // With an empty name list, even an empty or malformed id succeeds and returns nothing.
  for (const std::string id : {"", "not an id"}) {
    auto r = resolve(id, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // Blank names still need a valid id, and read nothing.
  EXPECT_EQ(resolve("", {" ", ""}).error(), invalid_id(""));
  auto blank = resolve("conn-1", {" ", "\u3000"});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // No vault call was recorded across the calls above, so blank names never caused a read.
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(ConnectionSecretsTest, ConnectionIdRule) {
  const std::string longest = "conn-" + std::string(64, 'x');
  EXPECT_TRUE(is_valid_connection_id(longest));
  EXPECT_TRUE(is_valid_connection_id("conn--_"));
  store->record_calls();
  // The refused ids are: an empty suffix, 65 characters, an uppercase prefix, a non-ASCII
  // character, surrounding spaces, and a dot.
  for (const std::string& id : {std::string("conn-"), longest + "x", std::string("Conn-1"), std::string("conn-\u00e9"),
                                std::string(" conn-1"), std::string("conn-1 "), std::string("conn-a.b")}) {
    EXPECT_EQ(resolve(id, {"k"}).error(), invalid_id(id)) << id;
  }
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(ConnectionSecretsTest, FirstFailureEndsTheCall) {
  store_secret("conn-1", "present", "value-1");
  store->record_calls();
  EXPECT_EQ(resolve("conn-1", {"present", " absent ", "later"}).error(),
            config_error("Connection \"conn-1\" is missing the secret \"absent\"."));
  // Only present and absent are read before the error stops the call.
  EXPECT_EQ(store->calls().size(), 2u);  // "later" is never read

  // A fault on the get of an existing entry surfaces as a config error that wraps the storage
  // message.
  store->add_fault({EntryOp::get, "conn:conn-1:present", no_storage_access("locked")});
  EXPECT_EQ(resolve("conn-1", {"present"}).error(),
            config_error("Could not read the OS keychain: Couldn't access platform secure storage: locked"));
}

TEST(RedactionList, LongestFirst) {
  // The extra value is merged into the list, and all values are sorted by length, longest first.
  EXPECT_EQ(redaction_list({{"a", "short-1"}, {"b", "much-longer-1"}, {"c", "middle-12"}}, "extra-value-longest"),
            (std::vector<std::string>{"extra-value-longest", "much-longer-1", "middle-12", "short-1"}));
}

}  // namespace
}  // namespace velloran
