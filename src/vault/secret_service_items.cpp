/*
 * Builds the D-Bus calls and libsecret requests behind the store's item operations and turns their
 * replies into item paths, secrets or entry errors. look_up and newest send plain method calls as
 * one batch through call_all and read the replies by position. read_item, read_items, create_item
 * and delete_item each hand one libsecret async call to await, then finish it with the result and
 * classify any GError. A no_entry about the collection itself, whose alias points nowhere, becomes
 * no storage access with the step of making a default keyring.
 */
#include "vault/secret_service_items.hpp"

#include <utility>

#include "util/unicode.hpp"
#include "vault/secret_service_errors.hpp"

namespace velloran::secret_service {
namespace {

// The default collection, by its alias; every entry lives there.
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kLabelProperty = "org.freedesktop.Secret.Item.Label";
constexpr const char* kAttributesProperty = "org.freedesktop.Secret.Item.Attributes";

// Used when libsecret hands back no secret and no error for an item.
constexpr std::string_view kItemLocked = "the Secret Service's item is locked";

// SecretValue is reference counted; the deleter drops the one reference this code holds.
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The attributes that find an entry's item.
GVariant* entry_attributes(const EntryId& id) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", id.service.c_str());
  g_variant_builder_add(&builder, "{ss}", "username", id.user.c_str());
  // The result is floating: the "@a{ss}" format in look_up and g_variant_ref_sink in create_item
  // each take it over.
  return g_variant_builder_end(&builder);
}

// The answer to the collection's "Locked" property.
std::expected<void, EntryError> collection_state(const std::expected<glib::VariantPtr, EntryError>& reply) {
  if (!reply) {
    // Here no_entry means the default alias leads to no collection, which the store reports as
    // unusable rather than as a missing entry.
    if (reply.error().kind == EntryError::Kind::no_entry) {
      return std::unexpected(no_access_until(kNoDefaultCollection, kMakeADefaultKeyring));
    }
    return std::unexpected(reply.error());
  }
  GVariant* boxed = nullptr;
  // Properties.Get boxes the value in a variant; the unboxed reference is owned by locked.
  g_variant_get(reply->get(), "(v)", &boxed);
  glib::VariantPtr locked(boxed);
  // A reply that is not a boolean gives no lock state to trust, so it is a platform failure.
  if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) {
    return std::unexpected(platform_failure("the Secret Service's collection reports no lock state"));
  }
  if (g_variant_get_boolean(locked.get())) {
    return std::unexpected(no_access_until(kCollectionLocked, kUnlockTheKeyring));
  }
  return {};
}

// The answer to a SearchItems call.
std::expected<ItemPaths, EntryError> item_paths(const std::expected<glib::VariantPtr, EntryError>& reply) {
  if (!reply) {
    if (reply.error().kind == EntryError::Kind::no_entry) {
      return std::unexpected(no_access_until(kNoDefaultCollection, kMakeADefaultKeyring));
    }
    return std::unexpected(reply.error());
  }
  ItemPaths paths;
  GVariantIter* iter = nullptr;
  // An empty array gives empty paths, not an error. The "&o" strings are borrowed from the reply
  // and copied before the iterator is freed.
  g_variant_get(reply->get(), "(ao)", &iter);
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "&o", &path)) paths.emplace_back(path);
  g_variant_iter_free(iter);
  return paths;
}

}  // namespace

std::expected<std::vector<std::expected<ItemPaths, EntryError>>, EntryError> look_up(Connection& connection,
                                                                                     bool check_collection,
                                                                                     std::span<const EntryId> ids) {
  // Calls go out in this order: the optional lock query, then one SearchItems per id.
  std::vector<Call> calls;
  if (check_collection) {
    calls.push_back({kDefaultCollection, kPropertiesInterface, "Get",
                     g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)")});
  }
  for (const auto& id : ids) {
    calls.push_back({kDefaultCollection, kCollectionInterface, "SearchItems",
                     g_variant_new("(@a{ss})", entry_attributes(id)), G_VARIANT_TYPE("(ao)")});
  }
  auto replies = connection.call_all(calls);
  if (check_collection) {
    // A collection that cannot be used fails the whole lookup before any item's answer counts.
    if (auto r = collection_state(replies.front()); !r) return std::unexpected(r.error());
  }
  std::vector<std::expected<ItemPaths, EntryError>> found;
  // With check_collection and two ids, replies[0] is the lock state and the ids take replies[1]
  // and replies[2].
  for (std::size_t i = 0; i < ids.size(); ++i) found.push_back(item_paths(replies[i + (check_collection ? 1 : 0)]));
  return found;
}

std::expected<std::string, EntryError> newest(Connection& connection, const ItemPaths& paths) {
  std::vector<Call> calls;
  for (const auto& path : paths) {
    calls.push_back({path.c_str(), kPropertiesInterface, "Get", g_variant_new("(ss)", kItemInterface, "Modified"),
                     G_VARIANT_TYPE("(v)")});
  }
  auto replies = connection.call_all(calls);
  // paths must not be empty. The first path wins unless a later item reports a strictly greater
  // UINT64 time; for times 5, 9 and 9 the second path is chosen.
  std::string best = paths.front();
  guint64 best_time = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& reply = replies[i];
    if (!reply) {
      // An item that vanished since the search is passed over.
      if (reply.error().kind == EntryError::Kind::no_entry) continue;
      return std::unexpected(reply.error());
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    glib::VariantPtr modified(boxed);
    if (g_variant_is_of_type(modified.get(), G_VARIANT_TYPE_UINT64) &&
        g_variant_get_uint64(modified.get()) > best_time) {
      best_time = g_variant_get_uint64(modified.get());
      best = paths[i];
    }
  }
  return best;
}

std::expected<std::string, EntryError> read_item(Connection& connection, const std::string& path) {
  SecretService* service = connection.service();
  auto result = connection.await([service, &path](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_get_secret_for_dbus_path(service, path.c_str(), c, cb, data);
  });
  if (!result) return std::unexpected(result.error());
  GError* error = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_finish(service, result->get(), &error));
  if (error != nullptr) return std::unexpected(classify(take(error)));
  // No secret and no error is taken as a locked item.
  if (!value) return std::unexpected(no_access_until(kItemLocked, kUnlockTheKeyring));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The explicit length keeps any NUL bytes inside the secret.
  std::string text(bytes, length);
  if (!is_valid_utf8(text)) return std::unexpected(bad_encoding());
  return text;
}

std::vector<std::optional<std::string>> read_items(Connection& connection, const std::vector<const char*>& paths) {
  std::vector<std::optional<std::string>> secrets(paths.size());
  std::vector<const gchar*> list(paths.begin(), paths.end());
  // libsecret takes the path list as a NULL-terminated array.
  list.push_back(nullptr);
  SecretService* service = connection.service();
  const gchar** items = list.data();
  auto result = connection.await([service, items](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_get_secrets_for_dbus_paths(service, items, c, cb, data);
  });
  // Any failure leaves every secret none, as the contract of read_items requires.
  if (!result) return secrets;
  GError* error = nullptr;
  glib::HashPtr values(secret_service_get_secrets_for_dbus_paths_finish(service, result->get(), &error));
  if (error != nullptr) {
    // take only frees the error; the cause is met again by each entry's own read.
    take(error);
    return secrets;
  }
  if (!values) return secrets;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Items absent from the table stay none.
    auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values.get(), paths[i]));
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);
    if (is_valid_utf8(text)) secrets[i] = std::move(text);
  }
  return secrets;
}

std::expected<std::string, EntryError> create_item(Connection& connection, const EntryId& id,
                                                   std::string_view password) {
  // The keys are constant strings and are never freed; only the values are unreferenced.
  glib::HashPtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 [](gpointer v) { g_variant_unref(static_cast<GVariant*>(v)); }));
  const std::string label = id.target();
  // ref_sink takes the floating variants over, so the table owns them.
  g_hash_table_insert(properties.get(), const_cast<char*>(kLabelProperty),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  g_hash_table_insert(properties.get(), const_cast<char*>(kAttributesProperty),
                      g_variant_ref_sink(entry_attributes(id)));
  ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  SecretService* service = connection.service();
  GHashTable* props = properties.get();
  SecretValue* secret = value.get();
  auto result = connection.await([service, props, secret](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    // The REPLACE flag writes over an item that has the same attributes instead of adding a second
    // one.
    secret_service_create_item_dbus_path(service, kDefaultCollection, props, secret, SECRET_ITEM_CREATE_REPLACE, c, cb,
                                         data);
  });
  if (!result) return std::unexpected(result.error());
  GError* error = nullptr;
  glib::CharPtr path(secret_service_create_item_dbus_path_finish(service, result->get(), &error));
  if (error != nullptr) {
    EntryError e = classify(take(error));
    // A missing object on create can only be the collection, so it becomes no storage access.
    if (e.kind == EntryError::Kind::no_entry) {
      return std::unexpected(no_access_until(kNoDefaultCollection, kMakeADefaultKeyring));
    }
    return std::unexpected(e);
  }
  // A success without a path yields an empty string.
  return std::string(path ? path.get() : "");
}

std::expected<void, EntryError> delete_item(Connection& connection, const std::string& path) {
  SecretService* service = connection.service();
  auto result = connection.await([service, &path](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_delete_item_dbus_path(service, path.c_str(), c, cb, data);
  });
  if (!result) return std::unexpected(result.error());
  GError* error = nullptr;
  // The finish call returns false and sets error on failure.
  if (!secret_service_delete_item_dbus_path_finish(service, result->get(), &error)) {
    return std::unexpected(classify(take(error)));
  }
  return {};
}

}  // namespace velloran::secret_service
