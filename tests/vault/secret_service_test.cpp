// The vault on a real Secret Service: the throw-away gnome-keyring that
// tools/dev/with-services.sh starts for the test run. Every test works under
// keys of its own and removes them again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/run_child.hpp"
#include "vault/secret_service_store.hpp"
#include "vault_fixture.hpp"

namespace velloran::testing {
namespace {

class SecretServiceVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELLORAN_TEST_SECRET_SERVICE") == nullptr) {
      GTEST_FAIL() << "run the tests through tools/dev/with-services.sh, which starts a throw-away Secret Service";
    }
    store = std::make_shared<SecretServiceStore>();
    set_entry_store(store);
    prefix_ = fmt::format("mcp:vault-test-{}-{}:", ::getpid(), std::random_device()());
  }
  void TearDown() override {
    for (const auto& k : keys_) (void)delete_secret(k);
    set_entry_store(nullptr);
  }

  // A key of this test, removed at its end.
  std::string key(std::string_view name) {
    keys_.push_back(prefix_ + std::string(name));
    return keys_.back();
  }
  static EntryId id(std::string_view user) { return EntryId{std::string(kServiceName), std::string(user)}; }

  // What a user's keyring tool sees (its listing goes to both streams).
  static std::string secret_tool(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{"secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_child(argv, {}, input);
    return r.out + r.err;
  }

  std::shared_ptr<SecretServiceStore> store;

 private:
  std::string prefix_;
  std::vector<std::string> keys_;
};

struct Case {
  const char* name;
  std::string value;
  std::size_t chunks;  // 0: plain
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SecretServiceValues : public SecretServiceVault, public ::testing::WithParamInterface<Case> {};

TEST_P(SecretServiceValues, RoundTrip) {
  const Case& c = GetParam();
  const std::string k = key(c.name);
  ASSERT_TRUE(ok(write_secret(k, c.value)));
  EXPECT_EQ(read_secret(k), present(c.value));
  const auto own = store->get_password(id(k));
  ASSERT_TRUE(own);
  if (c.chunks == 0) {
    EXPECT_TRUE(*own == c.value);
  } else {
    EXPECT_EQ(*own, chunk_manifest(c.chunks));
    EXPECT_TRUE(store->get_password(id(chunk_key(k, c.chunks - 1))));
    EXPECT_EQ(store->get_password(id(chunk_key(k, c.chunks))), std::unexpected(no_entry()));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, SecretServiceValues,
                         ::testing::Values(Case{"Plain", "fake-plain-secret", 0}, Case{"Empty", "", 0},
                                           Case{"Chars1001", repeat("a", 1001), 2},
                                           Case{"Chars5000", repeat("b", 5000), 5},
                                           Case{"OutsideBmp", mixed_planes(2100, 5), 3},
                                           Case{"NulInside", std::string("fake\0secret", 11), 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SecretServiceVault, ReplacingLongByShortLeavesNoStaleChunk) {
  const std::string k = key("replace");
  ASSERT_TRUE(ok(write_secret(k, repeat("l", 5000))));
  ASSERT_TRUE(ok(write_secret(k, "fake-short")));
  EXPECT_EQ(read_secret(k), present("fake-short"));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(store->get_password(id(chunk_key(k, i))), std::unexpected(no_entry())) << "chunk " << i;
  }
  ASSERT_TRUE(ok(delete_secret(k)));
  EXPECT_EQ(read_secret(k), absent());
  EXPECT_TRUE(ok(delete_secret(k)));  // absent: nothing to do
}

TEST_F(SecretServiceVault, EntriesAreWhatAUsersKeyringToolShows) {
  const std::string k = key("format");
  ASSERT_TRUE(ok(write_secret(k, "fake-format-secret")));
  EXPECT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", k}), "fake-format-secret");
  const std::string listing = secret_tool({"search", "--all", "service", "corvek-velloran", "username", k});
  EXPECT_NE(listing.find("label = " + k + ".corvek-velloran\n"), std::string::npos);
  EXPECT_NE(listing.find("attribute.service = corvek-velloran\n"), std::string::npos);
  EXPECT_NE(listing.find("attribute.username = " + k + "\n"), std::string::npos);

  // A chunk is an item of its own, named with the separator bytes.
  ASSERT_TRUE(ok(write_secret(k, repeat("c", 1500))));
  EXPECT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", chunk_key(k, 1)}), repeat("c", 500));
  EXPECT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", k}),
            "\x01"
            "corvek-chunks:2");

  // And what the user stores with the tool, the vault reads.
  const std::string by_user = key("by-user");
  secret_tool({"store", "--label=by user", "service", "corvek-velloran", "username", by_user}, "fake-by-user");
  EXPECT_EQ(read_secret(by_user), present("fake-by-user"));
}

TEST_F(SecretServiceVault, ItemThatIsNotTextIsReportedAndStays) {
  const std::string k = key("binary");
  secret_tool({"store", "--label=binary", "service", "corvek-velloran", "username", k}, "\xFF\xFE\x00\xD8");
  const std::unexpected<std::string> refused("Could not read the OS keychain: Data is not UTF-8 encoded");
  EXPECT_EQ(read_secret(k), refused);
  EXPECT_EQ(write_secret(k, "fake"), refused);
  secret_tool({"clear", "service", "corvek-velloran", "username", k});
  EXPECT_EQ(read_secret(k), absent());
}

TEST_F(SecretServiceVault, SeveralItemsOfOneEntryReadTheNewestAndAllGo) {
  // Another program's items that carry one more attribute match as well.
  const std::string k = key("twice");
  secret_tool({"store", "--label=one", "service", "corvek-velloran", "username", k, "copy", "1"}, "fake-older");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // item times count in seconds
  secret_tool({"store", "--label=two", "service", "corvek-velloran", "username", k, "copy", "2"}, "fake-newer");
  EXPECT_EQ(read_secret(k), present("fake-newer"));
  ASSERT_TRUE(ok(delete_secret(k)));
  EXPECT_EQ(secret_tool({"search", "--all", "service", "corvek-velloran", "username", k}), "");
}

// A plain value written over another leaves one item, holding the new
// value, whichever items held the old one: the vault's own, another
// program's with an attribute more, or several.
TEST_F(SecretServiceVault, WritingOverAValueLeavesOneItemHoldingTheNewOne) {
  const std::string k = key("over");
  auto items = [&] {
    const std::string listing = secret_tool({"search", "--all", "service", "corvek-velloran", "username", k});
    std::size_t n = 0;
    for (std::size_t at = 0; (at = listing.find("\nsecret = ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(ok(write_secret(k, "fake-first")));
  ASSERT_TRUE(ok(write_secret(k, "fake-second")));
  EXPECT_EQ(items(), 1u);
  EXPECT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", k}), "fake-second");

  ASSERT_TRUE(ok(delete_secret(k)));
  secret_tool({"store", "--label=other", "service", "corvek-velloran", "username", k, "copy", "1"}, "fake-other");
  ASSERT_TRUE(ok(write_secret(k, "fake-ours")));
  EXPECT_EQ(items(), 1u);
  EXPECT_EQ(read_secret(k), present("fake-ours"));

  secret_tool({"store", "--label=another", "service", "corvek-velloran", "username", k, "copy", "2"}, "fake-more");
  ASSERT_EQ(items(), 2u);
  ASSERT_TRUE(ok(write_secret(k, "fake-last")));
  EXPECT_EQ(items(), 1u);
  EXPECT_EQ(read_secret(k), present("fake-last"));
}

// Another program's newer plain copy beside our manifest must not hide the
// manifest's chunks from a write: they go with it, whichever copy is newest,
// for a plain value and for a chunked one.
TEST_F(SecretServiceVault, AWriteRemovesTheChunksBehindANewerCopy) {
  for (const std::string& next : {std::string("new-plain"), repeat("n", 1200)}) {
    const std::string k = key("behind-" + std::to_string(next.size()));
    ASSERT_TRUE(ok(write_secret(k, repeat("o", 2500))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // item times count in seconds
    secret_tool({"store", "--label=copy", "service", "corvek-velloran", "username", k, "copy", "1"}, "fake-copy");
    ASSERT_EQ(read_secret(k), present("fake-copy"));  // the newer copy answers

    ASSERT_TRUE(ok(write_secret(k, next)));
    EXPECT_EQ(read_secret(k), present(next));
    const std::size_t kept = next.size() > 1000 ? 2 : 0;  // the new value's own chunks
    for (std::size_t i = kept; i < 3; ++i) {
      EXPECT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", chunk_key(k, i)}), "")
          << "chunk " << i << " of the old value";
    }
  }
}

// Another program stores a plain item under the key with the same
// attributes, and the Secret Service replaces our manifest's item with it:
// the manifest's chunks stay, named by no manifest. A write removes them,
// and so does a delete, so that no old secret stays beside the new one.
TEST_F(SecretServiceVault, ChunksNoManifestNamesGoWithAWriteOrADelete) {
  for (const bool by_delete : {false, true}) {
    SCOPED_TRACE(by_delete ? "delete" : "write");
    const std::string k = key(by_delete ? "unnamed-by-delete" : "unnamed-by-write");
    ASSERT_TRUE(ok(write_secret(k, repeat("o", 2500))));
    secret_tool({"store", "--label=plain", "service", "corvek-velloran", "username", k}, "fake-replacing");
    ASSERT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", k}), "fake-replacing");
    ASSERT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", chunk_key(k, 2)}), repeat("o", 500));

    if (by_delete) {
      ASSERT_TRUE(ok(delete_secret(k)));
      EXPECT_EQ(read_secret(k), absent());
    } else {
      ASSERT_TRUE(ok(write_secret(k, "new-plain")));
      EXPECT_EQ(read_secret(k), present("new-plain"));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(secret_tool({"lookup", "service", "corvek-velloran", "username", chunk_key(k, i)}), "")
          << "chunk " << i << " of the old value";
    }
  }
}

TEST_F(SecretServiceVault, EntryLimitsHoldOnTheSecretService) {
  const std::string long_key = "mcp:" + repeat("k", 510);  // 514 bytes
  EXPECT_EQ(write_secret(long_key, "fake"),
            std::unexpected(std::string(
                "Could not access the OS keychain: Attribute 'user' is longer than platform limit of 513 chars")));
  const std::string k = key("utf16");
  ASSERT_TRUE(ok(write_secret(k, "fake-old")));
  // 1000 characters, 281 of them outside the Basic Multilingual Plane: not
  // stored, after the old value went.
  EXPECT_EQ(write_secret(k, repeat("\xF0\x9F\x94\x91", 281) + repeat("a", 719)),
            std::unexpected(std::string("Could not store the key: Attribute 'password encoded as UTF-16' is longer "
                                        "than platform limit of 2560 chars")));
  EXPECT_EQ(read_secret(k), absent());
  EXPECT_EQ(read_secret(std::string("mcp:a\0b", 7)),
            failed("Could not read the OS keychain: Platform secure storage failure: the Secret Service cannot hold "
                   "a name with a NUL character"));
}

TEST_F(SecretServiceVault, ReadsFromSeveralThreadsWhileOneWrites) {
  const std::string k = key("threads");
  const std::string a = repeat("a", 1500), b = "fake-b";
  ASSERT_TRUE(ok(write_secret(k, a)));
  std::atomic<bool> stop = false;
  std::atomic<int> odd = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto r = read_secret(k);
        // A read that overlaps the write may find the key between states.
        const bool expected = (r && (!*r || **r == a || **r == b)) || r == failed("A stored key chunk is missing.");
        if (!expected) ++odd;
      }
    });
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ok(write_secret(k, i % 2 == 0 ? b : a)));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd, 0);
}

}  // namespace
}  // namespace velloran::testing
