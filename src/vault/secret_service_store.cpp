#include "vault/secret_service_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/c_string.hpp"
#include "vault/secret_service_connection.hpp"
#include "vault/secret_service_items.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNulInName = "the Secret Service cannot hold a name with a NUL character";

bool name_has_nul(const EntryId& id) { return has_nul(id.user) || has_nul(id.service); }

// Every item that holds the entry goes, so that no copy survives; no_entry
// when none was there to go.
std::expected<void, EntryError> delete_items(secret_service::Connection& connection,
                                             const secret_service::ItemPaths& paths) {
  bool deleted = false;
  for (const auto& path : paths) {
    auto r = secret_service::delete_item(connection, path);
    if (!r && r.error().kind != EntryError::Kind::no_entry) return r;
    deleted = deleted || r.has_value();
  }
  if (!deleted) return std::unexpected(no_entry());
  return {};
}

// The item that answers for the entry: the only one, or the one changed
// last; no_entry when there is none.
std::expected<std::string, EntryError> newest_item(secret_service::Connection& connection,
                                                   const secret_service::ItemPaths& paths) {
  if (paths.empty()) return std::unexpected(no_entry());
  if (paths.size() == 1) return paths.front();
  return secret_service::newest(connection, paths);
}

}  // namespace

// One operation runs at a time: the lock is held from an operation's start
// to its answer (from begin_operation to end_operation for a vault operation
// of several entries), and the connection's context is pushed as the calling
// thread's default meanwhile, so that any thread may call. Within a vault
// operation the store keeps what it learnt: that the collection can be used,
// where entries live, and passwords fetched ahead.
class SecretServiceStore::Impl {
 public:
  explicit Impl(std::chrono::milliseconds timeout) : connection_(timeout) {}

  template <typename F>
  auto run(F&& operation) {
    std::lock_guard lock(mutex_);
    secret_service::Connection::Scope scope(connection_);
    scope.drain();
    connection_.start_clock();
    auto result = operation();
    if (!result && result.error().kind == EntryError::Kind::no_storage_access) {
      // Start afresh next time: the service may have gone or restarted.
      forget();
      connection_.close();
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

  std::expected<void, EntryError> connect() { return connection_.connect(); }

  std::expected<void, EntryError> check_collection() {
    if (collection_checked_) return {};
    auto r = look_up({});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The paths of the items that hold the entry, in the default collection.
  std::expected<secret_service::ItemPaths, EntryError> search(const EntryId& id) {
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
    std::vector<const char*> paths;
    for (const auto& id : ids) {
      const auto it = paths_.find(id);
      if (it == paths_.end() || it->second.size() != 1 || passwords_.contains(id)) continue;
      wanted.push_back(&id);
      paths.push_back(it->second.front().c_str());
    }
    if (wanted.empty()) return;
    auto secrets = secret_service::read_items(connection_, paths);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (secrets[i]) passwords_[*wanted[i]] = std::move(*secrets[i]);
    }
  }

  secret_service::Connection& connection() { return connection_; }

 private:
  // Looks the entries up, checking the collection first unless this
  // operation did already, and keeps what it found for the operation.
  std::expected<std::vector<std::expected<secret_service::ItemPaths, EntryError>>, EntryError> look_up(
      std::span<const EntryId> ids) {
    const bool check = !collection_checked_;
    auto found = secret_service::look_up(connection_, check, ids);
    if (!found) return found;
    if (depth_ > 0) {
      if (check) collection_checked_ = true;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if ((*found)[i]) paths_[ids[i]] = *(*found)[i];
      }
    }
    return found;
  }

  void forget() {
    collection_checked_ = false;
    paths_.clear();
    passwords_.clear();
  }

  std::recursive_mutex mutex_;
  secret_service::Connection connection_;
  // What the current vault operation learnt; empty outside one.
  int depth_ = 0;
  bool collection_checked_ = false;
  std::map<EntryId, secret_service::ItemPaths> paths_;
  std::map<EntryId, std::string> passwords_;
};

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}

SecretServiceStore::~SecretServiceStore() = default;

std::expected<std::string, EntryError> SecretServiceStore::get_password(const EntryId& id) {
  if (name_has_nul(id)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<std::string, EntryError> {
    if (auto r = impl_->connect(); !r) return std::unexpected(r.error());
    if (auto known = impl_->fetched(id)) return std::move(*known);
    auto paths = impl_->search(id);
    if (!paths) return std::unexpected(paths.error());
    auto path = newest_item(impl_->connection(), *paths);
    if (!path) return std::unexpected(path.error());
    return secret_service::read_item(impl_->connection(), *path);
  });
}

// The newest item's secret first, then those of the other items in one call.
std::expected<std::vector<std::string>, EntryError> SecretServiceStore::get_passwords(const EntryId& id) {
  if (name_has_nul(id)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<std::vector<std::string>, EntryError> {
    if (auto r = impl_->connect(); !r) return std::unexpected(r.error());
    auto paths = impl_->search(id);
    if (!paths) return std::unexpected(paths.error());
    auto path = newest_item(impl_->connection(), *paths);
    if (!path) return std::unexpected(path.error());
    std::optional<std::string> first = paths->size() == 1 ? impl_->fetched(id) : std::nullopt;
    if (!first) {
      auto text = secret_service::read_item(impl_->connection(), *path);
      if (!text) return std::unexpected(text.error());
      first = std::move(*text);
    }
    std::vector<std::string> out{std::move(*first)};
    std::vector<const char*> others;
    for (const auto& other : *paths) {
      if (other != *path) others.push_back(other.c_str());
    }
    if (others.empty()) return out;
    for (auto& text : secret_service::read_items(impl_->connection(), others)) {
      if (text) out.push_back(std::move(*text));
    }
    return out;
  });
}

std::expected<void, EntryError> SecretServiceStore::set_password(const EntryId& id, std::string_view password) {
  if (name_has_nul(id)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<void, EntryError> {
    if (auto r = impl_->connect(); !r) return r;
    if (auto r = impl_->check_collection(); !r) return r;
    impl_->changed(id);
    auto created = secret_service::create_item(impl_->connection(), id, password);
    if (!created) return std::unexpected(created.error());
    return {};
  });
}

std::expected<void, EntryError> SecretServiceStore::delete_password(const EntryId& id) {
  if (name_has_nul(id)) return std::unexpected(platform_failure(std::string(kNulInName)));
  return impl_->run([&]() -> std::expected<void, EntryError> {
    if (auto r = impl_->connect(); !r) return r;
    auto paths = impl_->search(id);
    if (!paths) return std::unexpected(paths.error());
    impl_->changed(id);
    return delete_items(impl_->connection(), *paths);
  });
}

// An entry held by one item is written over by a replacing create, one change
// of the keyring where a removal and a create are two. The create answers
// with the item it wrote: when that is another item (the old one carries
// attributes of its own), the old one goes after it. When the create fails,
// the old item goes, as it would have gone first.
std::expected<void, ReplaceError> SecretServiceStore::replace_password(const EntryId& id, std::string_view password) {
  if (name_has_nul(id)) {
    return std::unexpected(ReplaceError{ReplaceError::Step::remove, platform_failure(std::string(kNulInName))});
  }
  auto step = ReplaceError::Step::remove;
  auto replaced = impl_->run([&]() -> std::expected<void, EntryError> {
    if (auto r = impl_->connect(); !r) return r;
    auto paths = impl_->search(id);
    if (!paths) return std::unexpected(paths.error());
    impl_->changed(id);
    auto remove_old = [&]() -> std::expected<void, EntryError> {
      if (auto r = delete_items(impl_->connection(), *paths); !r && r.error().kind != EntryError::Kind::no_entry) {
        return r;
      }
      return {};
    };
    const bool one_item = paths->size() == 1;
    if (!one_item) {
      if (auto r = remove_old(); !r) return r;
    }
    auto created = secret_service::create_item(impl_->connection(), id, password);
    if (one_item && !(created && *created == paths->front())) {
      if (auto r = remove_old(); !r) return r;
    }
    if (!created) {
      step = ReplaceError::Step::set;
      return std::unexpected(created.error());
    }
    return {};
  });
  if (!replaced) return std::unexpected(ReplaceError{step, std::move(replaced.error())});
  return {};
}

void SecretServiceStore::begin_operation() { impl_->begin_operation(); }

void SecretServiceStore::end_operation() { impl_->end_operation(); }

void SecretServiceStore::expect_entries(std::span<const EntryId> ids, bool passwords) {
  for (const auto& id : ids) {
    if (name_has_nul(id)) return;
  }
  (void)impl_->run([&]() -> std::expected<void, EntryError> {
    impl_->expect(ids, passwords);
    return {};
  });
}

}  // namespace velloran
