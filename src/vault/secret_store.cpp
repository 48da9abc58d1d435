#include "vault/secret_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "util/unicode.hpp"
#include "vault/secret_service_store.hpp"

namespace velloran {
namespace {

struct ProcessStore {
  std::mutex mutex;
  std::shared_ptr<EntryStore> store;
};

ProcessStore& process_store() {
  static ProcessStore instance;
  return instance;
}

std::string message(std::string_view format, const EntryError& error) {
  return fmt::format(fmt::runtime(format), display_text(error));
}

bool is_no_entry(const EntryError& error) { return error.kind == EntryError::Kind::no_entry; }

std::expected<Entry, std::string> open(const std::shared_ptr<EntryStore>& store, std::string_view user) {
  auto entry = Entry::open(store, kServiceName, user);
  if (!entry) return std::unexpected(message(kAccessFailed, entry.error()));
  return std::move(*entry);
}

// One vault operation on the store: what the store learns on the way (that
// its collection can be used, where entries live) serves the operation's
// later steps and is dropped at its end.
class Operation {
 public:
  explicit Operation(std::shared_ptr<EntryStore> store) : store_(std::move(store)) { store_->begin_operation(); }
  ~Operation() { store_->end_operation(); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  std::shared_ptr<EntryStore> store_;
};

// The chunk entries 0 … count - 1 of the key, opened in order up to the first
// that cannot be opened; that one's failure is the second half.
struct ChunkEntries {
  std::vector<Entry> entries;
  std::optional<std::string> open_failure;
};

ChunkEntries open_chunks(const std::shared_ptr<EntryStore>& store, std::string_view key, std::uint64_t count) {
  ChunkEntries chunks;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = open(store, chunk_key(key, i));
    if (!entry) {
      chunks.open_failure = std::move(entry.error());
      break;
    }
    chunks.entries.push_back(std::move(*entry));
  }
  return chunks;
}

// Tells the store that these chunks (and `more`) are asked for next.
void expect(const std::shared_ptr<EntryStore>& store, const ChunkEntries& chunks, bool passwords,
            std::span<const EntryId> more = {}) {
  std::vector<EntryId> ids;
  ids.reserve(chunks.entries.size() + more.size());
  for (const auto& e : chunks.entries) ids.push_back(e.id());
  ids.insert(ids.end(), more.begin(), more.end());
  store->expect_entries(ids, passwords);
}

// The chunk count of a manifest, or nothing when the text is a plain value.
// The count is an error when it does not parse.
std::optional<std::optional<std::uint64_t>> manifest_count(std::string_view text) {
  if (!text.starts_with(kManifestPrefix)) return std::nullopt;
  auto count = parse_chunk_count(text.substr(kManifestPrefix.size()));
  if (count && *count > kMaxChunks) return std::optional<std::uint64_t>();
  return count;
}

// The first steps of removing a key's value: its own entry read and its
// chunk entries removed. Then the key's own entry, opened anew, is what is
// left to remove; nothing when the key holds nothing.
//
// Every copy of the key's entry is read, not only the one a read takes: when
// another program left a newer plain copy beside our manifest, the chunks of
// that manifest go too, since the removal takes every copy and nothing could
// find them afterwards. So do the chunk keys after those the manifests
// count, up to the first that holds nothing: chunks that no manifest names
// any more (another program's item replaced our manifest, or a write failed
// before its manifest) would otherwise keep an old secret beside the new one.
std::expected<std::optional<Entry>, std::string> remove_chunks(const std::shared_ptr<EntryStore>& store,
                                                               std::string_view key) {
  auto entry = open(store, key);
  if (!entry) return std::unexpected(entry.error());
  // A chunk key the store cannot name holds nothing, so the search stops
  // there quietly.
  auto chunk_entry = [&](std::uint64_t i) { return Entry::open(store, kServiceName, chunk_key(key, i)); };
  {
    // The first chunk key is looked up with the key itself: where chunks
    // begin that no manifest names.
    std::vector<EntryId> ids{entry->id()};
    if (auto first = chunk_entry(0)) ids.push_back(first->id());
    store->expect_entries(ids, false);
  }
  auto texts = entry->get_passwords();
  if (!texts && !is_no_entry(texts.error())) return std::unexpected(message(kReadFailed, texts.error()));
  // A count that does not parse counts no chunk.
  std::uint64_t count = 0;
  if (texts) {
    for (const std::string& text : *texts) count = std::max(count, manifest_count(text).value_or(0).value_or(0));
  }
  const ChunkEntries chunks = open_chunks(store, key, count);
  std::vector<EntryId> first_unnamed;
  if (auto after = chunk_entry(count); after && !chunks.open_failure) first_unnamed.push_back(after->id());
  expect(store, chunks, false, first_unnamed);
  for (const auto& e : chunks.entries) {
    if (auto r = e.delete_password(); !r && !is_no_entry(r.error())) {
      return std::unexpected(message(kChunkRemoveFailed, r.error()));
    }
  }
  if (chunks.open_failure) return std::unexpected(*chunks.open_failure);
  // No value of ours has more than kMaxChunks chunks.
  for (std::uint64_t i = count; i < kMaxChunks; ++i) {
    auto unnamed = chunk_entry(i);
    if (!unnamed) break;
    auto r = unnamed->delete_password();
    if (!r && is_no_entry(r.error())) break;
    if (!r) return std::unexpected(message(kChunkRemoveFailed, r.error()));
  }
  if (!texts) return std::optional<Entry>();
  auto own = open(store, key);
  if (!own) return std::unexpected(own.error());
  return std::optional<Entry>(std::move(*own));
}

}  // namespace

std::string value_too_long_message() {
  return fmt::format("The value is too long to store: at most {} characters.", kMaxChunks * kChunkChars);
}

void set_entry_store(std::shared_ptr<EntryStore> store) {
  auto& p = process_store();
  std::lock_guard lock(p.mutex);
  p.store = std::move(store);
}

std::shared_ptr<EntryStore> entry_store() {
  auto& p = process_store();
  std::lock_guard lock(p.mutex);
  if (!p.store) p.store = std::make_shared<SecretServiceStore>();
  return p.store;
}

std::string chunk_key(std::string_view key, std::size_t index) {
  return fmt::format(
      "{}\x01"
      "chunk\x01{}",
      key, index);
}

std::string chunk_manifest(std::size_t count) { return fmt::format("{}{}", kManifestPrefix, count); }

std::optional<std::uint64_t> parse_chunk_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

std::expected<std::optional<std::string>, std::string> read_secret(std::string_view key) {
  const auto store = entry_store();
  Operation operation(store);
  auto entry = open(store, key);
  if (!entry) return std::unexpected(entry.error());
  auto text = entry->get_password();
  if (!text) {
    if (is_no_entry(text.error())) return std::optional<std::string>();
    return std::unexpected(message(kReadFailed, text.error()));
  }
  const auto count = manifest_count(*text);
  if (!count) return std::optional<std::string>(std::move(*text));
  if (!*count) return std::unexpected(std::string(kManifestCorrupt));

  const ChunkEntries chunks = open_chunks(store, key, **count);
  expect(store, chunks, true);
  std::string value;
  for (const auto& chunk_entry : chunks.entries) {
    auto chunk = chunk_entry.get_password();
    if (!chunk) return std::unexpected(std::string(kChunkMissing));
    value += *chunk;
  }
  if (chunks.open_failure) return std::unexpected(*chunks.open_failure);
  return std::optional<std::string>(std::move(value));
}

std::expected<void, std::string> write_secret(std::string_view key, std::string_view value) {
  // Checked before the old value goes, so that a refused value loses nothing.
  if (!is_valid_utf8(value)) return std::unexpected(message(kStoreFailed, bad_encoding()));
  const std::size_t chars = count_code_points(value);
  if (chars > kMaxChunks * kChunkChars) return std::unexpected(value_too_long_message());

  const auto store = entry_store();
  Operation operation(store);
  auto set = [&](std::string_view user, std::string_view password) -> std::expected<void, std::string> {
    auto entry = open(store, user);
    if (!entry) return std::unexpected(entry.error());
    if (auto r = entry->set_password(password); !r) return std::unexpected(message(kStoreFailed, r.error()));
    return {};
  };

  if (chars <= kChunkChars) {
    // The old value goes as in delete_secret; its last step, removing the
    // key's own entry, and setting the new value are one change of the
    // store where the store can make them one.
    auto own = remove_chunks(store, key);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!*own) return set(key, value);
    if (auto r = (*own)->replace_password(value); !r) {
      const bool removing = r.error().step == ReplaceError::Step::remove;
      return std::unexpected(message(removing ? kValueRemoveFailed : kStoreFailed, r.error().error));
    }
    return {};
  }
  if (auto deleted = delete_secret(key); !deleted) return deleted;
  std::size_t count = 0;
  for (std::string_view rest = value; !rest.empty(); ++count) {
    const std::string_view chunk = first_code_points(rest, kChunkChars);
    if (auto r = set(chunk_key(key, count), chunk); !r) return r;
    rest.remove_prefix(chunk.size());
  }
  // The manifest goes last: until it is there the key reads as absent.
  return set(key, chunk_manifest(count));
}

std::expected<void, std::string> delete_secret(std::string_view key) {
  const auto store = entry_store();
  Operation operation(store);
  auto own = remove_chunks(store, key);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return {};
  if (auto r = (*own)->delete_password(); !r && !is_no_entry(r.error())) {
    return std::unexpected(message(kValueRemoveFailed, r.error()));
  }
  return {};
}

}  // namespace velloran
