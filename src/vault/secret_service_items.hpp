// The collection and item operations of the Secret Service that the store is
// made of. Every entry is an item of the default collection, found by its
// attributes "service" and "username" and labelled with the entry's target
// name. Each operation is one call, or one batch of calls sent together, on
// the connection's current operation; the default collection's absence is
// reported as no storage access, never as a missing entry.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/entry_store.hpp"
#include "vault/secret_service_connection.hpp"

namespace velloran::secret_service {

// The D-Bus object paths of the items that hold one entry.
using ItemPaths = std::vector<std::string>;

// The default collection's state (when `check_collection`: it must exist and
// be unlocked, as the store neither creates nor unlocks it, both of which
// would prompt the user) and the items of each of `ids`. The calls go out
// together; the collection's answer counts first.
std::expected<std::vector<std::expected<ItemPaths, EntryError>>, EntryError> look_up(Connection& connection,
                                                                                     bool check_collection,
                                                                                     std::span<const EntryId> ids);

// When several items hold one entry (written by another program), the path
// of the one changed last.
std::expected<std::string, EntryError> newest(Connection& connection, const ItemPaths& paths);

// An item's secret, which must be UTF-8 text.
std::expected<std::string, EntryError> read_item(Connection& connection, const std::string& path);

// The secrets of several items in one call, in the order of `paths`. Nothing
// fails here: an item whose secret did not come, or is not UTF-8 text, is
// none, for its own read to meet the cause again.
std::vector<std::optional<std::string>> read_items(Connection& connection, const std::vector<const char*>& paths);

// Writes the entry's item, replacing one with the same attributes; answers
// with the path of the item written.
std::expected<std::string, EntryError> create_item(Connection& connection, const EntryId& id,
                                                   std::string_view password);

std::expected<void, EntryError> delete_item(Connection& connection, const std::string& path);

}  // namespace velloran::secret_service
