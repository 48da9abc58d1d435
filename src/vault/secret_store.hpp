// The secrets vault: one credential entry per key under the application's
// service name, a long value spread over numbered chunk entries with a short
// manifest in the key's own entry. Nothing is cached: every call goes to the
// entry store, and what one call writes the next one reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vault/entry_store.hpp"

namespace velloran {

inline constexpr std::string_view kServiceName = "corvek-velloran";

// A value of more characters (code points) than this is chunked.
inline constexpr std::size_t kChunkChars = 1000;
// The longest value the vault stores, in chunks. A manifest that counts more
// was not written by the vault and is not followed.
inline constexpr std::uint64_t kMaxChunks = 1000;
// The key's own entry of a chunked value: this prefix and the chunk count.
inline constexpr std::string_view kManifestPrefix =
    "\x01"
    "corvek-chunks:";

// The vault's messages; "{}" is the credential store's display text.
inline constexpr std::string_view kAccessFailed = "Could not access the OS keychain: {}";
inline constexpr std::string_view kReadFailed = "Could not read the OS keychain: {}";
inline constexpr std::string_view kManifestCorrupt = "Stored key manifest is corrupt.";
inline constexpr std::string_view kChunkMissing = "A stored key chunk is missing.";
inline constexpr std::string_view kStoreFailed = "Could not store the key: {}";
inline constexpr std::string_view kChunkRemoveFailed = "Could not remove a stored key chunk: {}";
inline constexpr std::string_view kValueRemoveFailed = "Could not remove the stored value: {}";
std::string value_too_long_message();

// The value stored under the key, or nothing; an error message when the store fails.
std::expected<std::optional<std::string>, std::string> read_secret(std::string_view key);
// Replaces whatever the key held.
std::expected<void, std::string> write_secret(std::string_view key, std::string_view value);
// Succeeds also when the key held nothing.
std::expected<void, std::string> delete_secret(std::string_view key);

// The entry store the process uses (default: the Secret Service); set once at
// start-up, before commands run (the driver's --store=memory, tests).
void set_entry_store(std::shared_ptr<EntryStore> store);
std::shared_ptr<EntryStore> entry_store();

// The user name of chunk `index` of the value under `key`.
std::string chunk_key(std::string_view key, std::size_t index);
// The manifest for `count` chunks.
std::string chunk_manifest(std::size_t count);
// The count after the manifest prefix: an optional "+", then ASCII digits;
// nothing else, and at most 2^64 - 1.
std::optional<std::uint64_t> parse_chunk_count(std::string_view text);

}  // namespace velloran
