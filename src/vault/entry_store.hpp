// The credential-store client: open an entry for a service and a user name,
// then get, set or delete that entry's password. The limits of one entry and
// the display texts of the client's errors live here, above every back end,
// so that the vault behaves the same whichever store holds the entries.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// Why a credential-store operation failed.
struct EntryError {
  enum class Kind {
    platform_failure,   // the store failed for a reason of its own
    no_storage_access,  // the store cannot be reached or is locked
    no_entry,           // nothing is stored under the entry
    bad_encoding,       // what is stored is not text
    too_long,           // an attribute is over its limit
  };
  Kind kind;
  // platform_failure, no_storage_access: the store's own error text;
  // too_long: the attribute's name.
  std::string detail;
  std::size_t limit = 0;  // too_long only

  bool operator==(const EntryError&) const = default;
};

EntryError platform_failure(std::string detail);
EntryError no_storage_access(std::string detail);
EntryError no_entry();
EntryError bad_encoding();
EntryError too_long(std::string attribute, std::size_t limit);

// The text that callers quote after a colon.
std::string display_text(const EntryError& error);

// Limits of one entry, checked before a store is called, the same for every
// store. Lengths are bytes of UTF-8, but the password's, which is bytes of
// its UTF-16 form.
inline constexpr std::size_t kMaxUserBytes = 513;
inline constexpr std::size_t kMaxTargetBytes = 32767;
inline constexpr std::size_t kMaxAliasBytes = 256;
inline constexpr std::size_t kMaxCommentBytes = 256;
inline constexpr std::size_t kMaxPasswordUtf16Bytes = 2560;

// What the client puts on every entry it writes beside the password; nothing
// reads them back.
inline constexpr std::string_view kEntryAlias = "";
inline constexpr std::string_view kEntryComment = "corvek-velloran credential client 1.0";

// One entry's identity as the back ends see it. The target name is the user
// name, ".", and the service: the entry's name in the store's own listing.
struct EntryId {
  std::string service;
  std::string user;

  std::string target() const { return user + "." + service; }
  auto operator<=>(const EntryId&) const = default;
};

// A failure of replace_password, with the step it stands for.
struct ReplaceError {
  enum class Step { remove, set } step;
  EntryError error;
};

// A store of entries. The back ends get names and passwords that passed the
// limits; every operation is synchronous and may be called from any thread.
class EntryStore {
 public:
  virtual ~EntryStore() = default;

  // The password, or no_entry.
  virtual std::expected<std::string, EntryError> get_password(const EntryId& id) = 0;
  // Every password held for the entry, the one get_password gives first:
  // more than one where several copies hold the entry (another program's
  // items beside ours). no_entry when none. A copy other than the first that
  // cannot be read is left out. This one gives get_password's alone.
  virtual std::expected<std::vector<std::string>, EntryError> get_passwords(const EntryId& id);
  // Replaces whatever the entry held.
  virtual std::expected<void, EntryError> set_password(const EntryId& id, std::string_view password) = 0;
  // no_entry when nothing was stored.
  virtual std::expected<void, EntryError> delete_password(const EntryId& id) = 0;
  // What delete_password and then set_password of the entry do, where the
  // store can make it one change: afterwards the entry holds `password`
  // alone. A failure has the outcome of the step it names: a failed removal
  // leaves the entry as it was; a failure to set leaves nothing stored. A
  // removal that finds nothing is no failure. This one takes the two steps
  // in turn.
  virtual std::expected<void, ReplaceError> replace_password(const EntryId& id, std::string_view password);

  // One vault operation on a key may touch several entries. Between these
  // two calls a store may keep what it learnt on the way (that its
  // collection can be used, where an entry lives, passwords it fetched) and
  // hold other operations off; what it keeps is dropped at the end. Each
  // begin has its end; they nest.
  virtual void begin_operation() {}
  virtual void end_operation() {}
  // A hint inside an operation: these entries are asked for next, so a
  // store may look them up together (with their passwords when `passwords`).
  // Failures are left to the calls that follow, which report them as usual.
  virtual void expect_entries(std::span<const EntryId> ids, bool passwords) {
    (void)ids;
    (void)passwords;
  }
};

// An opened entry of one store.
class Entry {
 public:
  // Applies the limits of the user name, target name, alias and comment.
  static std::expected<Entry, EntryError> open(std::shared_ptr<EntryStore> store, std::string_view service,
                                               std::string_view user);

  std::expected<std::string, EntryError> get_password() const;
  std::expected<std::vector<std::string>, EntryError> get_passwords() const;
  // Applies the password's limit first.
  std::expected<void, EntryError> set_password(std::string_view password) const;
  std::expected<void, EntryError> delete_password() const;
  // The store's replace_password; a password over its limit is not stored,
  // after the old one went.
  std::expected<void, ReplaceError> replace_password(std::string_view password) const;

  const EntryId& id() const { return id_; }

 private:
  Entry(std::shared_ptr<EntryStore> store, EntryId id) : store_(std::move(store)), id_(std::move(id)) {}

  std::shared_ptr<EntryStore> store_;
  EntryId id_;
};

}  // namespace velloran
