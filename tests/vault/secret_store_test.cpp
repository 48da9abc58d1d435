// The vault's chunk scheme, its messages and what survives each failure,
// over the in-memory store.
#include "vault/secret_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/unicode.hpp"
#include "vault_fixture.hpp"

namespace velloran::testing {
namespace {

using Vault = MemoryVault;

// Shared faults: a generic platform failure and a storage-access failure, whose messages the tests
// compare verbatim.
const EntryError kInjected = platform_failure("injected");
const EntryError kLocked = no_storage_access("locked");

// users lists the user names in the order entries() yields them, which puts a key before its chunk
// keys rather than following write order. The expected lists below rely on that order.
std::vector<std::string> users(const MemoryEntryStore& store) {
  std::vector<std::string> out;
  for (const auto& e : store.entries()) out.push_back(e.user);
  return out;
}

// ---- layout of stored values ------------------------------------------------

struct Layout {
  // name labels the case in test names and output, since the values run to thousands of bytes.
  const char* name;
  std::string value;
  // chunk_chars gives the expected length of each chunk in code points, not bytes.
  std::vector<std::size_t> chunk_chars;  // empty: a plain value
};

// Names the case only: the values are long.
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// VaultLayout runs the same round trip over every Layout case against a fresh in-memory store.
class VaultLayout : public Vault, public ::testing::WithParamInterface<Layout> {};

TEST_P(VaultLayout, StoresPlainOrChunkedAndReadsBack) {
  const Layout& c = GetParam();
  const std::string key = "conn:conn-a:token";
  ASSERT_TRUE(ok(write_secret(key, c.value)));

  if (c.chunk_chars.empty()) {
    EXPECT_EQ(users(*store), std::vector<std::string>{key});
    EXPECT_TRUE(store->peek(id(key)) == c.value);
  } else {
    // A chunked value takes one entry per chunk plus one for the manifest under the key itself.
    EXPECT_EQ(store->entries().size(), c.chunk_chars.size() + 1);
    // The manifest is the separator byte, corvek-chunks: and the decimal chunk count.
    EXPECT_EQ(store->peek(id(key)),
              "\x01"
              "corvek-chunks:" +
                  std::to_string(c.chunk_chars.size()));
    std::string joined;
    for (std::size_t i = 0; i < c.chunk_chars.size(); ++i) {
      // The chunk key is spelled out by hand rather than through chunk_key, so the test also pins
      // its exact bytes.
      const auto chunk = store->peek(id(key +
                                        "\x01"
                                        "chunk\x01" +
                                        std::to_string(i)));
      ASSERT_TRUE(chunk) << "chunk " << i;
      // Chunks are cut by code points. TwoByte1001 has 2002 bytes but splits 1000 and 1, and a
      // four-byte character is never split across two chunks.
      EXPECT_EQ(count_code_points(*chunk), c.chunk_chars[i]) << "chunk " << i;
      joined += *chunk;
    }
    EXPECT_TRUE(joined == c.value);
  }
  const auto read = read_secret(key);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(**read == c.value);
}

// Values of up to 1000 characters stay plain whatever their byte length; 1001 already needs two
// chunks. OutsideBmpAt280 has 280 four-byte characters plus 720 ASCII ones: 1000 characters and
// 1280 UTF-16 units, i.e. 2560 UTF-16 bytes, exactly the limit tested further down, so it still
// stores plain.
INSTANTIATE_TEST_SUITE_P(
    Values, VaultLayout,
    ::testing::Values(Layout{"Empty", "", {}}, Layout{"Exactly1000", repeat("a", 1000), {}},
                      Layout{"Just1001", repeat("a", 1001), {1000, 1}},
                      Layout{"TwoByte1000", repeat("\xC3\xA9", 1000), {}},
                      Layout{"TwoByte1001", repeat("\xC3\xA9", 1001), {1000, 1}},
                      Layout{"Chars2500", repeat("b", 2500), {1000, 1000, 500}},
                      Layout{"Chars5000", repeat("c", 5000), {1000, 1000, 1000, 1000, 1000}},
                      // Cuts fall between characters, never inside a four-byte one.
                      Layout{"OutsideBmp", mixed_planes(2100, 5), {1000, 1000, 100}},
                      Layout{"OutsideBmpAt280", repeat("\xF0\x9F\x94\x91", 280) + repeat("a", 720), {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Vault, ChunkEntriesAreNamedWithSeparatorBytes) {
  ASSERT_TRUE(ok(write_secret("conn:conn-a:token", repeat("x", 2500))));
  EXPECT_EQ(users(*store), (std::vector<std::string>{"conn:conn-a:token",
                                                     "conn:conn-a:token\x01"
                                                     "chunk\x01"
                                                     "0",
                                                     "conn:conn-a:token\x01"
                                                     "chunk\x01"
                                                     "1",
                                                     "conn:conn-a:token\x01"
                                                     "chunk\x01"
                                                     "2"}));
  EXPECT_EQ(store->peek(id("conn:conn-a:token")),
            "\x01"
            "corvek-chunks:3");
  EXPECT_EQ(chunk_key("k", 10),
            "k\x01"
            "chunk\x01"
            "10");
}

// The old 1500-character value has two chunks, yet the write also tries chunk 2. The new 2001
// characters split 1000, 1000 and 1, so three chunk sets follow. The manifest is removed after the
// old chunks and written after the new ones, so a failed chunk store never leaves a manifest that
// names incomplete chunks.
TEST_F(Vault, WriteDeletesFirstThenChunksThenManifest) {
  ASSERT_TRUE(ok(write_secret("mcp:s:k", repeat("o", 1500))));
  store->record_calls();
  ASSERT_TRUE(ok(write_secret("mcp:s:k", repeat("n", 2001))));
  const std::string c =
      "mcp:s:k\x01"
      "chunk\x01";
  using Calls = std::vector<std::pair<EntryOp, std::string>>;
  EXPECT_EQ(store->calls(), (Calls{{EntryOp::get, "mcp:s:k"},
                                   {EntryOp::remove, c + "0"},
                                   {EntryOp::remove, c + "1"},
                                   {EntryOp::remove, c + "2"},  // the first no manifest counts: none
                                   {EntryOp::remove, "mcp:s:k"},
                                   {EntryOp::set, c + "0"},
                                   {EntryOp::set, c + "1"},
                                   {EntryOp::set, c + "2"},
                                   {EntryOp::set, "mcp:s:k"}}));
}

// 3500 characters leave four chunks, and writing a short plain value removes them all, leaving
// only the key's entry.
TEST_F(Vault, ReplacingLongByShortLeavesNoStaleChunk) {
  ASSERT_TRUE(ok(write_secret("mcp:s:k", repeat("o", 3500))));
  ASSERT_TRUE(ok(write_secret("mcp:s:k", "short")));
  EXPECT_EQ(users(*store), std::vector<std::string>{"mcp:s:k"});
  EXPECT_EQ(read_secret("mcp:s:k"), present("short"));
}

// Read and delete each fetch the key once. The delete then tries to remove chunk 0, finds nothing
// and stops.
TEST_F(Vault, AbsentKeyReadsAsNothingAndDeletesWithoutRemoving) {
  store->record_calls();
  EXPECT_EQ(read_secret("mcp:none"), absent());
  EXPECT_TRUE(ok(delete_secret("mcp:none")));
  // The delete looks for a first chunk that no manifest names, and finds none.
  using Calls = std::vector<std::pair<EntryOp, std::string>>;
  EXPECT_EQ(store->calls(),
            (Calls{
                {EntryOp::get, "mcp:none"}, {EntryOp::get, "mcp:none"}, {EntryOp::remove, chunk_key("mcp:none", 0)}}));
  EXPECT_TRUE(store->entries().empty());
}

// ---- manifests ----------------------------------------------------------------

TEST_F(Vault, ManifestCountsWithPlusOrLeadingZerosRead) {
  // A count with a plus sign or leading zeros still reads. A count of zero names no chunks, so the
  // value reads back as the empty string.
  for (const auto& [count, chunks] : std::vector<std::pair<std::string, int>>{{"+3", 3}, {"007", 7}, {"0", 0}}) {
    SCOPED_TRACE(count);
    store->plant(id("conn:c:s"),
                 "\x01"
                 "corvek-chunks:" +
                     count);
    std::string expected;
    for (int i = 0; i < chunks; ++i) {
      store->plant(id(chunk_key("conn:c:s", i)), std::to_string(i));
      expected += std::to_string(i);
    }
    EXPECT_EQ(read_secret("conn:c:s"), present(expected));
  }
}

// Each planted count is refused by the read. The delete treats it as naming no chunks and still
// removes chunk 0 onward up to the first empty slot, so the planted "left" chunk goes too and the
// store ends empty.
TEST_F(Vault, CorruptManifestFailsReadAndDeleteRemovesTheKeyAndTheChunksAfterIt) {
  // The last two parse, but count more chunks than the vault ever writes.
  for (const std::string count :
       {"", "+", "-1", " 3", "3 ", "3a", "0x3", "18446744073709551616", "18446744073709551615", "1001"}) {
    SCOPED_TRACE("count '" + count + "'");
    store->plant(id("conn:c:s"),
                 "\x01"
                 "corvek-chunks:" +
                     count);
    store->plant(id(chunk_key("conn:c:s", 0)), "left");
    EXPECT_EQ(read_secret("conn:c:s"), failed("Stored key manifest is corrupt."));
    // The manifest counts no chunk, so the chunks are those no manifest
    // names: they go too.
    EXPECT_TRUE(ok(delete_secret("conn:c:s")));
    EXPECT_TRUE(store->entries().empty());
  }
}

// Only ASCII digits count, with at most one leading plus. A value past UINT64_MAX yields nullopt
// rather than wrapping.
TEST_F(Vault, CountParserAcceptsOnlyDigitsWithOptionalPlus) {
  EXPECT_EQ(parse_chunk_count("+0012"), 12u);
  EXPECT_EQ(parse_chunk_count("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_chunk_count("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_chunk_count("++1"), std::nullopt);
  EXPECT_EQ(parse_chunk_count("\xD9\xA3"), std::nullopt);  // ARABIC-INDIC DIGIT THREE
}

// A plain value that spells a manifest is stored as a single entry. Read back, it is taken as a
// manifest naming one chunk that does not exist.
TEST_F(Vault, PlainValueWithTheManifestPrefixIsReadAsManifest) {
  ASSERT_TRUE(ok(write_secret("mcp:s:k",
                              "\x01"
                              "corvek-chunks:1")));
  EXPECT_EQ(users(*store), std::vector<std::string>{"mcp:s:k"});
  EXPECT_EQ(read_secret("mcp:s:k"), failed("A stored key chunk is missing."));
}

// Chunk contents are returned verbatim: only the key's own entry is ever parsed as a manifest.
TEST_F(Vault, ChunkTextIsNeverTakenForAManifest) {
  store->plant(id("mcp:s:k"),
               "\x01"
               "corvek-chunks:1");
  store->plant(id(chunk_key("mcp:s:k", 0)),
               "\x01"
               "corvek-chunks:5");
  EXPECT_EQ(read_secret("mcp:s:k"), present("\x01"
                                            "corvek-chunks:5"));
}

// ---- failures and what survives them ------------------------------------------

TEST_F(Vault, MissingOrUnreadableChunkFailsTheWholeRead) {
  // 3000 characters make three chunks. A failed get on chunk 1 and an erased chunk 2 both surface
  // as the same missing-chunk error, not the store's message.
  ASSERT_TRUE(ok(write_secret("conn:c:s", repeat("v", 3000))));
  store->add_fault({EntryOp::get, chunk_key("conn:c:s", 1), kInjected});
  EXPECT_EQ(read_secret("conn:c:s"), failed("A stored key chunk is missing."));
  store->erase(id(chunk_key("conn:c:s", 2)));
  EXPECT_EQ(read_secret("conn:c:s"), failed("A stored key chunk is missing."));
}

// The old plain value is removed before the first chunk is stored. When chunk 1 fails, chunk 0
// stays with no manifest, so the key reads absent.
TEST_F(Vault, StoreFailureAtAChunkLosesTheOldValueAndKeepsEarlierChunks) {
  ASSERT_TRUE(ok(write_secret("conn:c:s", "old")));
  store->add_fault({EntryOp::set, chunk_key("conn:c:s", 1), kInjected});
  EXPECT_EQ(write_secret("conn:c:s", repeat("n", 2500)),
            std::unexpected(std::string("Could not store the key: Platform secure storage failure: injected")));
  EXPECT_EQ(users(*store), std::vector<std::string>{chunk_key("conn:c:s", 0)});
  EXPECT_EQ(read_secret("conn:c:s"), absent());
  // A later write overwrites the leftover chunk.
  ASSERT_TRUE(ok(write_secret("conn:c:s", repeat("m", 1200))));
  EXPECT_EQ(read_secret("conn:c:s"), present(repeat("m", 1200)));
}

// The manifest is written last, so its failure leaves all three chunks of 2500 characters and no
// value.
TEST_F(Vault, StoreFailureAtTheManifestLeavesChunksAndNoValue) {
  store->add_fault({EntryOp::set, "conn:c:s", kLocked});
  EXPECT_EQ(write_secret("conn:c:s", repeat("n", 2500)),
            std::unexpected(std::string("Could not store the key: Couldn't access platform secure storage: locked")));
  EXPECT_EQ(store->entries().size(), 3u);
  EXPECT_EQ(read_secret("conn:c:s"), absent());
  // No manifest names them, and the next delete or write still removes them
  // (chunk keys 0, 1, … up to the first that holds nothing).
  EXPECT_TRUE(ok(delete_secret("conn:c:s")));
  EXPECT_TRUE(store->entries().empty());
  store->plant(id(chunk_key("conn:c:s", 0)), "left");
  store->plant(id(chunk_key("conn:c:s", 1)), "left");
  store->plant(id(chunk_key("conn:c:s", 3)), "past a gap");
  // The write removes chunks 0 and 1, stops at the empty slot 2, and so leaves chunk 3 in place.
  ASSERT_TRUE(ok(write_secret("conn:c:s", "new")));
  EXPECT_EQ(users(*store), (std::vector<std::string>{"conn:c:s", chunk_key("conn:c:s", 3)}));
}

// 2500 characters give three chunks. The delete removed chunk 0, hit the fault at chunk 1, and
// stopped before removing the manifest.
TEST_F(Vault, ChunkRemovalFailureStopsAndLeavesTheManifest) {
  ASSERT_TRUE(ok(write_secret("conn:c:s", repeat("v", 2500))));
  store->add_fault({EntryOp::remove, chunk_key("conn:c:s", 1), kInjected});
  EXPECT_EQ(
      delete_secret("conn:c:s"),
      std::unexpected(std::string("Could not remove a stored key chunk: Platform secure storage failure: injected")));
  EXPECT_EQ(users(*store), (std::vector<std::string>{"conn:c:s", chunk_key("conn:c:s", 1), chunk_key("conn:c:s", 2)}));
  EXPECT_EQ(read_secret("conn:c:s"), failed("A stored key chunk is missing."));
  // The retry passes over the chunk already gone.
  EXPECT_TRUE(ok(delete_secret("conn:c:s")));
  EXPECT_TRUE(store->entries().empty());
}

// 1500 characters make two chunks. Both are removed before the manifest's removal fails, leaving
// the manifest alone under its own error message.
TEST_F(Vault, KeyEntryRemovalFailureKeepsTheKeyEntry) {
  ASSERT_TRUE(ok(write_secret("conn:c:s", repeat("v", 1500))));
  store->add_fault({EntryOp::remove, "conn:c:s", kInjected});
  EXPECT_EQ(
      write_secret("conn:c:s", "new"),
      std::unexpected(std::string("Could not remove the stored value: Platform secure storage failure: injected")));
  EXPECT_EQ(users(*store), std::vector<std::string>{"conn:c:s"});
}

// A failed get on the key ends read, write and delete alike before any remove or set, and all
// three entries survive.
TEST_F(Vault, KeyEntryReadFailureStopsEveryOperationUnchanged) {
  ASSERT_TRUE(ok(write_secret("conn:c:s", repeat("v", 1500))));
  store->add_fault({EntryOp::get, "conn:c:s", kLocked, 0, false});
  store->record_calls();
  const std::unexpected<std::string> refused(
      "Could not read the OS keychain: Couldn't access platform secure storage: locked");
  EXPECT_EQ(read_secret("conn:c:s"), refused);
  EXPECT_EQ(write_secret("conn:c:s", "new"), refused);
  EXPECT_EQ(delete_secret("conn:c:s"), refused);
  for (const auto& [op, _] : store->calls()) EXPECT_EQ(op, EntryOp::get);
  EXPECT_EQ(store->entries().size(), 3u);
}

// An entry that is not valid UTF-8 stops every operation at its first read, so even a delete
// cannot clear it.
TEST_F(Vault, EntryThatIsNotTextCanBeNeitherReadNorReplacedNorDeleted) {
  store->plant(id("mcp:s:k"), "\xFF\xFE\x00\xD8");
  const std::unexpected<std::string> refused("Could not read the OS keychain: Data is not UTF-8 encoded");
  EXPECT_EQ(read_secret("mcp:s:k"), refused);
  EXPECT_EQ(write_secret("mcp:s:k", "new"), refused);
  EXPECT_EQ(delete_secret("mcp:s:k"), refused);
  EXPECT_TRUE(store->peek(id("mcp:s:k")));
}

// Both refusals come before anything is removed, unlike the UTF-16 limit below. The cap is
// kMaxChunks times kChunkChars characters, and a value of exactly that length is accepted.
TEST_F(Vault, ValuesTheVaultRefusesLeaveTheOldValue) {
  ASSERT_TRUE(ok(write_secret("mcp:s:k", "old")));
  EXPECT_EQ(write_secret("mcp:s:k", repeat("z", kMaxChunks * kChunkChars + 1)),
            std::unexpected(std::string("The value is too long to store: at most 1000000 characters.")));
  EXPECT_EQ(write_secret("mcp:s:k", "bad \xC3"),
            std::unexpected(std::string("Could not store the key: Data is not UTF-8 encoded")));
  EXPECT_EQ(read_secret("mcp:s:k"), present("old"));
  EXPECT_TRUE(ok(write_secret("mcp:s:k", repeat("z", kMaxChunks * kChunkChars))));
}

// ---- limits of one entry ----------------------------------------------------

TEST_F(Vault, KeyOverTheUserNameLimitFailsEveryOperationBeforeTheStore) {
  // The key length is checked before any store call, for every operation.
  const std::string key = "conn:" + repeat("k", 509);  // 514 bytes
  store->record_calls();
  const std::unexpected<std::string> refused(
      "Could not access the OS keychain: Attribute 'user' is longer than platform limit of 513 chars");
  EXPECT_EQ(read_secret(key), refused);
  EXPECT_EQ(write_secret(key, "v"), refused);
  EXPECT_EQ(delete_secret(key), refused);
  EXPECT_TRUE(store->calls().empty());
}

// A 513-byte key fits the user-name limit by itself. A chunk key adds the separator bytes, "chunk"
// and the index, which pushes it past 513, so a 1001-character value is refused. The old plain
// value had already been removed, which is why the store ends empty.
TEST_F(Vault, KeyAtTheLimitHoldsPlainValuesButNoChunks) {
  const std::string key = "conn:" + repeat("k", 508);  // 513 bytes
  ASSERT_TRUE(ok(write_secret(key, repeat("p", 1000))));
  EXPECT_EQ(read_secret(key), present(repeat("p", 1000)));
  EXPECT_EQ(write_secret(key, repeat("p", 1001)),
            std::unexpected(std::string(
                "Could not access the OS keychain: Attribute 'user' is longer than platform limit of 513 chars")));
  EXPECT_TRUE(store->entries().empty());
}

// 281 four-byte characters plus 719 ASCII ones make 1281 UTF-16 units, i.e. 2562 bytes, just past
// 2560. This limit is only met when the entry is stored, after the old value has gone.
TEST_F(Vault, PasswordOverTheUtf16LimitIsRefusedAfterTheOldValueWent) {
  const std::unexpected<std::string> refused(
      "Could not store the key: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // 1000 characters, 281 of them outside the Basic Multilingual Plane.
  std::string over = repeat("\xF0\x9F\x94\x91", 281) + repeat("a", 719);
  ASSERT_TRUE(ok(write_secret("mcp:s:k", "old")));
  EXPECT_EQ(write_secret("mcp:s:k", over), refused);
  EXPECT_EQ(read_secret("mcp:s:k"), absent());
  // The same in a chunk of a longer value.
  EXPECT_EQ(write_secret("mcp:s:k", repeat("a", 1000) + over), refused);
  EXPECT_EQ(users(*store), std::vector<std::string>{chunk_key("mcp:s:k", 0)});
}

}  // namespace
}  // namespace velloran::testing
