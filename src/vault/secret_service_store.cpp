#include "vault/secret_service_store.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <dlfcn.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glib/handles.hpp"
#include "util/c_string.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
// The default collection, by its alias; every entry lives there.
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kLabelProperty = "org.freedesktop.Secret.Item.Label";
constexpr const char* kAttributesProperty = "org.freedesktop.Secret.Item.Attributes";

// The store's own texts for the no-access cases.
constexpr std::string_view kNoSessionBus = "no D-Bus session bus to reach the Secret Service on";
constexpr std::string_view kNoDefaultCollection = "the Secret Service has no default collection";
constexpr std::string_view kCollectionLocked = "the Secret Service's default collection is locked";
constexpr std::string_view kItemLocked = "the Secret Service's item is locked";
constexpr std::string_view kNoAnswer = "the Secret Service did not answer within {} ms";
constexpr std::string_view kNulInName = "the Secret Service cannot hold a name with a NUL character";

// ---- owning handles ----------------------------------------------------------

using glib::ErrorPtr;
using glib::HashPtr;
using glib::ObjectPtr;
using glib::SourcePtr;
using glib::VariantPtr;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// ---- quiet libraries --------------------------------------------------------

void discard_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libsecret must write nothing to standard error: its log domain goes
// nowhere, and its secure memory pool does not warn when it cannot lock pages
// (the pool then falls back to ordinary memory).
void silence_libsecret() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("libsecret",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      &discard_log, nullptr);
    if (void* flag = ::dlsym(RTLD_DEFAULT, "egg_secure_warnings")) *static_cast<int*>(flag) = 0;
  });
}

// GLib would start a bus of its own through X11 when no address is known;
// the vault wants the user's session bus or nothing.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A GError's text without GDBus's "GDBus.Error:name: " prefix, with the
// remote error's name after it when there is one.
std::string error_text(const GError* error) {
  ErrorPtr copy(g_error_copy(error));
  gchar* remote = g_dbus_error_get_remote_error(copy.get());
  g_dbus_error_strip_remote_error(copy.get());
  std::string text = copy->message != nullptr ? copy->message : "";
  if (remote != nullptr) {
    text = fmt::format("{} ({})", text, remote);
    g_free(remote);
  }
  return text;
}

bool is_remote(const GError* error, std::string_view name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool same = remote != nullptr && name == remote;
  g_free(remote);
  return same;
}

// Errors that say the Secret Service is not there (any more): the session
// bus is gone, nobody owns or can start the service's name, or it did not
// answer.
bool is_unreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// A Secret Service object that is not there: an alias without a collection,
// an item removed meanwhile.
bool is_missing_object(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         is_remote(error, "org.freedesktop.Secret.Error.NoSuchObject");
}

bool is_locked(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
         is_remote(error, "org.freedesktop.Secret.Error.IsLocked");
}

// The attributes that find an entry's item.
GVariant* entry_attributes(const EntryId& id) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", id.service.c_str());
  g_variant_builder_add(&builder, "{ss}", "username", id.user.c_str());
  return g_variant_builder_end(&builder);
}

}  // namespace

// The connection to the Secret Service and the main context that its
// asynchronous calls complete on. One operation runs at a time: the lock is
// held from an operation's start to its answer (from begin_operation to
// end_operation for a vault operation of several entries), and the context
// is pushed as the calling thread's default meanwhile, so that any thread
// may call.
class SecretServiceStore::Impl {
 public:
  explicit Impl(std::chrono::milliseconds timeout) : timeout_(timeout), context_(g_main_context_new()) {
    silence_libsecret();
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      ContextScope scope(context_);
      service_.reset();
      bus_.reset();
      scope.drain();
    }
    g_main_context_unref(context_);
  }

  template <typename F>
  auto run(F&& operation) {
    std::lock_guard lock(mutex_);
    ContextScope scope(context_);
    scope.drain();
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    auto result = operation();
    if (!result && result.error().kind == EntryError::Kind::no_storage_access) {
      // Start afresh next time: the service may have gone or restarted.
      forget();
      service_.reset();
      bus_.reset();
    }
    return result;
  }

  void begin_operation() {
    mutex_.lock();
    ++depth_;
  }

  void end_operation() {
    if (--depth_ == 0) forget();
    mutex_.unlock();
  }

  // ---- the steps of the operations (called inside run) ---------------------

  std::expected<void, EntryError> connect() {
    if (service_) return {};
    if (!session_bus_known()) return std::unexpected(no_storage_access(std::string(kNoSessionBus)));
    auto bus_result = await(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, data); });
    if (!bus_result) return std::unexpected(bus_result.error());
    GError* error = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_finish(bus_result->get(), &error));
    if (!bus) return std::unexpected(unreachable(take(error)));
    // The shared session connection would end the whole process when the
    // bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    auto open_result = await([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
    });
    if (!open_result) return std::unexpected(open_result.error());
    ObjectPtr<SecretService> service(secret_service_open_finish(open_result->get(), &error));
    if (!service) return std::unexpected(unreachable(take(error)));
    bus_ = std::move(bus);
    service_ = std::move(service);
    return {};
  }

  // The default collection must exist and be unlocked (the store neither
  // creates nor unlocks it, as both would prompt the user), and the items of
  // `ids` that this operation does not know yet are looked for. The calls go
  // out together; the collection's answer counts first.
  std::expected<std::vector<std::expected<std::vector<std::string>, EntryError>>, EntryError> look_up(
      std::span<const EntryId> ids) {
    const bool check = !collection_checked_;
    std::vector<Call> calls;
    if (check) {
      calls.push_back({kDefaultCollection, kPropertiesInterface, "Get",
                       g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)")});
    }
    for (const auto& id : ids) {
      calls.push_back({kDefaultCollection, kCollectionInterface, "SearchItems",
                       g_variant_new("(@a{ss})", entry_attributes(id)), G_VARIANT_TYPE("(ao)")});
    }
    auto replies = call_all(calls);
    if (check) {
      if (auto r = collection_state(replies.front()); !r) return std::unexpected(r.error());
      if (depth_ > 0) collection_checked_ = true;
    }
    std::vector<std::expected<std::vector<std::string>, EntryError>> found;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      found.push_back(item_paths(replies[i + (check ? 1 : 0)]));
      if (found.back() && depth_ > 0) paths_[ids[i]] = *found.back();
    }
    return found;
  }

  std::expected<void, EntryError> check_collection() {
    if (collection_checked_) return {};
    auto r = look_up({});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The paths of the items that hold the entry, in the default collection.
  std::expected<std::vector<std::string>, EntryError> search(const EntryId& id) {
    if (auto known = paths_.find(id); known != paths_.end()) {
      if (auto r = check_collection(); !r) return std::unexpected(r.error());
      return known->second;
    }
    auto r = look_up(std::span(&id, 1));
    if (!r) return std::unexpected(r.error());
    return std::move(r->front());
  }

  // A password this operation fetched already.
  std::optional<std::string> fetched(const EntryId& id) const {
    const auto it = passwords_.find(id);
    if (it == passwords_.end()) return std::nullopt;
    return it->second;
  }

  // What an entry's change makes stale.
  void changed(const EntryId& id) {
    paths_.erase(id);
    passwords_.erase(id);
  }

  // Looks for the entries' items together and, with `passwords`, fetches the
  // secrets of those held by a single item in one call. Nothing fails here:
  // what went wrong is met again by the call that asks for the entry.
  void expect(std::span<const EntryId> ids, bool passwords) {
    if (depth_ == 0) return;
    if (!connect()) return;
    std::vector<EntryId> unknown;
    for (const auto& id : ids) {
      if (!paths_.contains(id)) unknown.push_back(id);
    }
    if (!unknown.empty() || !collection_checked_) {
      if (!look_up(unknown)) return;
    }
    if (!passwords) return;
    std::vector<const EntryId*> wanted;
    std::vector<const gchar*> paths;
    for (const auto& id : ids) {
      const auto it = paths_.find(id);
      if (it == paths_.end() || it->second.size() != 1 || passwords_.contains(id)) continue;
      wanted.push_back(&id);
      paths.push_back(it->second.front().c_str());
    }
    if (wanted.empty()) return;
    paths.push_back(nullptr);
    SecretService* service = service_.get();
    const gchar** list = paths.data();
    auto result = await([service, list](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_get_secrets_for_dbus_paths(service, list, c, cb, data);
    });
    if (!result) return;
    GError* error = nullptr;
    HashPtr values(secret_service_get_secrets_for_dbus_paths_finish(service, result->get(), &error));
    if (error != nullptr) {
      take(error);
      return;
    }
    if (!values) return;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values.get(), paths[i]));
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string text(bytes, length);
      // Text that is not UTF-8 is left for the entry's own read to refuse.
      if (is_valid_utf8(text)) passwords_[*wanted[i]] = std::move(text);
    }
  }

  // When several items hold one entry (written by another program), the
  // one changed last counts.
  std::expected<std::string, EntryError> newest(const std::vector<std::string>& paths) {
    std::vector<Call> calls;
    for (const auto& path : paths) {
      calls.push_back({path.c_str(), kPropertiesInterface, "Get", g_variant_new("(ss)", kItemInterface, "Modified"),
                       G_VARIANT_TYPE("(v)")});
    }
    auto replies = call_all(calls);
    std::string best = paths.front();
    guint64 best_time = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto& reply = replies[i];
      if (!reply) {
        if (reply.error().kind == EntryError::Kind::no_entry) continue;
        return std::unexpected(reply.error());
      }
      GVariant* boxed = nullptr;
      g_variant_get(reply->get(), "(v)", &boxed);
      VariantPtr modified(boxed);
      if (g_variant_is_of_type(modified.get(), G_VARIANT_TYPE_UINT64) &&
          g_variant_get_uint64(modified.get()) > best_time) {
        best_time = g_variant_get_uint64(modified.get());
        best = paths[i];
      }
    }
    return best;
  }

  std::expected<std::string, EntryError> read_item(const std::string& path) {
    SecretService* service = service_.get();
    auto result = await([service, &path](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_get_secret_for_dbus_path(service, path.c_str(), c, cb, data);
    });
    if (!result) return std::unexpected(result.error());
    GError* error = nullptr;
    ValuePtr value(secret_service_get_secret_for_dbus_path_finish(service, result->get(), &error));
    if (error != nullptr) return std::unexpected(classify(take(error)));
    if (!value) return std::unexpected(no_storage_access(std::string(kItemLocked)));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes, length);
    if (!is_valid_utf8(text)) return std::unexpected(bad_encoding());
    return text;
  }

  std::expected<void, EntryError> create_item(const EntryId& id, std::string_view password) {
    HashPtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                             [](gpointer v) { g_variant_unref(static_cast<GVariant*>(v)); }));
    const std::string label = id.target();
    g_hash_table_insert(properties.get(), const_cast<char*>(kLabelProperty),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<char*>(kAttributesProperty),
                        g_variant_ref_sink(entry_attributes(id)));
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    SecretService* service = service_.get();
    GHashTable* props = properties.get();
    SecretValue* secret = value.get();
    auto result = await([service, props, secret](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_create_item_dbus_path(service, kDefaultCollection, props, secret, SECRET_ITEM_CREATE_REPLACE, c,
                                           cb, data);
    });
    if (!result) return std::unexpected(result.error());
    GError* error = nullptr;
    gchar* path = secret_service_create_item_dbus_path_finish(service, result->get(), &error);
    g_free(path);
    if (error != nullptr) {
      EntryError e = classify(take(error));
      if (e.kind == EntryError::Kind::no_entry)
        return std::unexpected(no_storage_access(std::string(kNoDefaultCollection)));
      return std::unexpected(e);
    }
    return {};
  }

  std::expected<void, EntryError> delete_item(const std::string& path) {
    SecretService* service = service_.get();
    auto result = await([service, &path](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_delete_item_dbus_path(service, path.c_str(), c, cb, data);
    });
    if (!result) return std::unexpected(result.error());
    GError* error = nullptr;
    if (!secret_service_delete_item_dbus_path_finish(service, result->get(), &error)) {
      return std::unexpected(classify(take(error)));
    }
    return {};
  }

 private:
  // Pushes the context as the thread's default for one scope.
  class ContextScope {
   public:
    explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
    ~ContextScope() { g_main_context_pop_thread_default(context_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    // Dispatches what arrived since the last operation (signals of the
    // service's proxy).
    void drain() {
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }

   private:
    GMainContext* context_;
  };

  using AsyncResultPtr = ObjectPtr<GAsyncResult>;
  using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  // One plain D-Bus method call to the Secret Service; `parameters` is
  // floating and taken.
  struct Call {
    const char* path;
    const char* interface;
    const char* method;
    GVariant* parameters;
    const GVariantType* reply_type;
  };

  void forget() {
    collection_checked_ = false;
    paths_.clear();
    passwords_.clear();
  }

  static ErrorPtr take(GError* error) { return ErrorPtr(error); }

  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_deadline(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
  }

  std::chrono::milliseconds remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  }

  EntryError timed_out() const { return no_storage_access(fmt::format(fmt::runtime(kNoAnswer), timeout_.count())); }

  // Starts asynchronous calls together and runs the context until every one
  // completes; when the operation's time is up they are cancelled, which
  // completes them at once.
  std::vector<std::expected<AsyncResultPtr, EntryError>> await_all(const std::vector<StartCall>& starts) {
    std::vector<std::expected<AsyncResultPtr, EntryError>> out;
    const auto left = remaining();
    if (left.count() <= 0) {
      for (std::size_t i = 0; i < starts.size(); ++i) out.emplace_back(std::unexpected(timed_out()));
      return out;
    }
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    std::vector<GAsyncResult*> results(starts.size(), nullptr);
    SourcePtr timer(g_timeout_source_new(static_cast<guint>(left.count())));
    g_source_set_callback(timer.get(), &on_deadline, cancellable.get(), nullptr);
    g_source_attach(timer.get(), context_);
    for (std::size_t i = 0; i < starts.size(); ++i) starts[i](cancellable.get(), &on_ready, &results[i]);
    auto done = [&results] { return std::ranges::none_of(results, [](GAsyncResult* r) { return r == nullptr; }); };
    while (!done()) g_main_context_iteration(context_, TRUE);
    const bool cancelled = g_cancellable_is_cancelled(cancellable.get());
    for (GAsyncResult* result : results) {
      AsyncResultPtr owned(result);
      if (cancelled) {
        out.emplace_back(std::unexpected(timed_out()));
      } else {
        out.emplace_back(std::move(owned));
      }
    }
    return out;
  }

  template <typename Start>
  std::expected<AsyncResultPtr, EntryError> await(Start start) {
    auto results = await_all({StartCall(std::move(start))});
    return std::move(results.front());
  }

  // Plain D-Bus method calls to the Secret Service, sent together.
  std::vector<std::expected<VariantPtr, EntryError>> call_all(const std::vector<Call>& calls) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
    std::vector<VariantPtr> params;
    for (const auto& call : calls) params.emplace_back(g_variant_ref_sink(call.parameters));
    const int timeout_ms = static_cast<int>(std::max<std::int64_t>(1, remaining().count()));
    std::vector<StartCall> starts;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& call = calls[i];
      GVariant* parameters = params[i].get();
      starts.emplace_back([bus, &call, parameters, timeout_ms](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        g_dbus_connection_call(bus, kBusName, call.path, call.interface, call.method, parameters, call.reply_type,
                               G_DBUS_CALL_FLAGS_NONE, timeout_ms, c, cb, data);
      });
    }
    auto results = await_all(starts);
    std::vector<std::expected<VariantPtr, EntryError>> replies;
    for (auto& result : results) {
      if (!result) {
        replies.emplace_back(std::unexpected(result.error()));
        continue;
      }
      GError* error = nullptr;
      VariantPtr reply(g_dbus_connection_call_finish(bus, result->get(), &error));
      if (!reply) {
        replies.emplace_back(std::unexpected(classify(take(error))));
      } else {
        replies.emplace_back(std::move(reply));
      }
    }
    return replies;
  }

  // The answer to the collection's "Locked" property.
  static std::expected<void, EntryError> collection_state(const std::expected<VariantPtr, EntryError>& reply) {
    if (!reply) {
      if (reply.error().kind == EntryError::Kind::no_entry) {
        return std::unexpected(no_storage_access(std::string(kNoDefaultCollection)));
      }
      return std::unexpected(reply.error());
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    VariantPtr locked(boxed);
    if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) {
      return std::unexpected(platform_failure("the Secret Service's collection reports no lock state"));
    }
    if (g_variant_get_boolean(locked.get())) return std::unexpected(no_storage_access(std::string(kCollectionLocked)));
    return {};
  }

  // The answer to a SearchItems call.
  static std::expected<std::vector<std::string>, EntryError> item_paths(
      const std::expected<VariantPtr, EntryError>& reply) {
    if (!reply) {
      if (reply.error().kind == EntryError::Kind::no_entry) {
        return std::unexpected(no_storage_access(std::string(kNoDefaultCollection)));
      }
      return std::unexpected(reply.error());
    }
    std::vector<std::string> paths;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(ao)", &iter);
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "&o", &path)) paths.emplace_back(path);
    g_variant_iter_free(iter);
    return paths;
  }

  static EntryError unreachable(const ErrorPtr& error) { return no_storage_access(error_text(error.get())); }

  static EntryError classify(const ErrorPtr& error) {
    if (is_unreachable(error.get())) return no_storage_access(error_text(error.get()));
    if (is_locked(error.get())) return no_storage_access(std::string(kCollectionLocked));
    if (is_missing_object(error.get())) return no_entry();
    return platform_failure(error_text(error.get()));
  }

  std::recursive_mutex mutex_;
  const std::chrono::milliseconds timeout_;
  GMainContext* context_;
  std::chrono::steady_clock::time_point deadline_{};
  ObjectPtr<GDBusConnection> bus_;
  ObjectPtr<SecretService> service_;
  // What the current vault operation learnt; empty outside one.
  int depth_ = 0;
  bool collection_checked_ = false;
  std::map<EntryId, std::vector<std::string>> paths_;
  std::map<EntryId, std::string> passwords_;
};

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}

SecretServiceStore::~SecretServiceStore() = default;

std::expected<std::string, EntryError> SecretServiceStore::get_password(const EntryId& id) {
  if (has_nul(id.user) || has_nul(id.service)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<std::string, EntryError> {
    if (auto r = impl_->connect(); !r) return std::unexpected(r.error());
    if (auto known = impl_->fetched(id)) return std::move(*known);
    auto paths = impl_->search(id);
    if (!paths) return std::unexpected(paths.error());
    if (paths->empty()) return std::unexpected(no_entry());
    auto path = paths->size() == 1 ? std::expected<std::string, EntryError>(paths->front()) : impl_->newest(*paths);
    if (!path) return std::unexpected(path.error());
    return impl_->read_item(*path);
  });
}

std::expected<void, EntryError> SecretServiceStore::set_password(const EntryId& id, std::string_view password) {
  if (has_nul(id.user) || has_nul(id.service)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<void, EntryError> {
    if (auto r = impl_->connect(); !r) return r;
    if (auto r = impl_->check_collection(); !r) return r;
    impl_->changed(id);
    return impl_->create_item(id, password);
  });
}

std::expected<void, EntryError> SecretServiceStore::delete_password(const EntryId& id) {
  if (has_nul(id.user) || has_nul(id.service)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<void, EntryError> {
    if (auto r = impl_->connect(); !r) return r;
    auto paths = impl_->search(id);
    if (!paths) return std::unexpected(paths.error());
    impl_->changed(id);
    if (paths->empty()) return std::unexpected(no_entry());
    // Every item that holds the entry goes, so that no copy survives.
    bool deleted = false;
    for (const auto& path : *paths) {
      auto r = impl_->delete_item(path);
      if (!r && r.error().kind != EntryError::Kind::no_entry) return r;
      deleted = deleted || r.has_value();
    }
    if (!deleted) return std::unexpected(no_entry());
    return {};
  });
}

void SecretServiceStore::begin_operation() { impl_->begin_operation(); }

void SecretServiceStore::end_operation() { impl_->end_operation(); }

void SecretServiceStore::expect_entries(std::span<const EntryId> ids, bool passwords) {
  for (const auto& id : ids) {
    if (has_nul(id.user) || has_nul(id.service)) return;
  }
  (void)impl_->run([&]() -> std::expected<void, EntryError> {
    impl_->expect(ids, passwords);
    return {};
  });
}

}  // namespace velloran
