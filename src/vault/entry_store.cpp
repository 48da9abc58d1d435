/*
 * Builds and renders the client's errors, checks names and passwords against the limits before any
 * store sees them, and gives EntryStore's default get_passwords and replace_password. Entry::open
 * checks service and user once. Each Entry method then forwards to the shared store with the kept
 * id. set_password and replace_password check the password first. replace_password removes before
 * it sets, so any failure names the step it happened in.
 */
#include "vault/entry_store.hpp"

#include <fmt/format.h>

#include <optional>

#include "util/unicode.hpp"

namespace velloran {

EntryError platform_failure(std::string detail) { return {EntryError::Kind::platform_failure, std::move(detail)}; }
EntryError no_storage_access(std::string detail) { return {EntryError::Kind::no_storage_access, std::move(detail)}; }
EntryError no_entry() { return {EntryError::Kind::no_entry, {}}; }
EntryError bad_encoding() { return {EntryError::Kind::bad_encoding, {}}; }
// Only too_long carries a limit; the other helpers leave it at 0, and only platform failures and
// missing access carry a detail.
EntryError too_long(std::string attribute, std::size_t limit) {
  return {EntryError::Kind::too_long, std::move(attribute), limit};
}

std::string display_text(const EntryError& error) {
  switch (error.kind) {
    case EntryError::Kind::platform_failure: return fmt::format("Platform secure storage failure: {}", error.detail);
    case EntryError::Kind::no_storage_access:
      return fmt::format("Couldn't access platform secure storage: {}", error.detail);
    case EntryError::Kind::no_entry: return "No matching entry found in secure storage";
    case EntryError::Kind::bad_encoding: return "Data is not UTF-8 encoded";
    case EntryError::Kind::too_long:
      return fmt::format("Attribute '{}' is longer than platform limit of {} chars", error.detail, error.limit);
  }
  // Reached only for a kind value outside the enum's five members.
  return {};
}

// The alias is always empty and the comment fixed, so their limits hold for
// every entry.
static_assert(kEntryAlias.size() <= kMaxAliasBytes && kEntryComment.size() <= kMaxCommentBytes);

std::expected<Entry, EntryError> Entry::open(std::shared_ptr<EntryStore> store, std::string_view service,
                                             std::string_view user) {
  // Names reach the store as text; bytes that are not UTF-8 could not be
  // written back under the same name.
  if (!is_valid_utf8(user) || !is_valid_utf8(service)) return std::unexpected(bad_encoding());
  // Example: a 514-byte user name gives too_long("user", 513); 513 bytes pass.
  if (user.size() > kMaxUserBytes) return std::unexpected(too_long("user", kMaxUserBytes));
  EntryId id{std::string(service), std::string(user)};
  // Example: user "ann" and service "mail" give target "ann.mail", 8 bytes, far below 32767.
  const std::size_t target = id.target().size();
  if (target == 0 || target > kMaxTargetBytes) return std::unexpected(too_long("target", kMaxTargetBytes));
  return Entry(std::move(store), std::move(id));
}

namespace {

// The first step of a replace: the entry removed, finding nothing being no
// failure.
std::expected<void, ReplaceError> remove_before_replace(EntryStore& store, const EntryId& id) {
  // A no_entry result is let through, so replacing an entry that was never stored simply sets it.
  if (auto r = store.delete_password(id); !r && r.error().kind != EntryError::Kind::no_entry) {
    return std::unexpected(ReplaceError{ReplaceError::Step::remove, std::move(r.error())});
  }
  return {};
}

// Why a password cannot be stored as it is, checked before any store.
std::optional<EntryError> refused_password(std::string_view password) {
  if (!is_valid_utf8(password)) return bad_encoding();
  // Two bytes per UTF-16 unit. Example: a count of 1280 gives 2560 and passes; 1281 gives 2562 and
  // is refused.
  if (utf16_length(password) * 2 > kMaxPasswordUtf16Bytes) {
    return too_long("password encoded as UTF-16", kMaxPasswordUtf16Bytes);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, ReplaceError> EntryStore::replace_password(const EntryId& id, std::string_view password) {
  // The removal's ReplaceError is passed on as it is, with its step already set to remove.
  if (auto r = remove_before_replace(*this, id); !r) return r;
  if (auto r = set_password(id, password); !r) {
    return std::unexpected(ReplaceError{ReplaceError::Step::set, std::move(r.error())});
  }
  return {};
}

std::expected<std::vector<std::string>, EntryError> EntryStore::get_passwords(const EntryId& id) {
  auto password = get_password(id);
  if (!password) return std::unexpected(std::move(password.error()));
  // The base store knows one copy only, so the list holds exactly get_password's value.
  return std::vector<std::string>{std::move(*password)};
}

std::expected<std::string, EntryError> Entry::get_password() const { return store_->get_password(id_); }

std::expected<std::vector<std::string>, EntryError> Entry::get_passwords() const { return store_->get_passwords(id_); }

std::expected<void, EntryError> Entry::set_password(std::string_view password) const {
  if (auto refused = refused_password(password)) return std::unexpected(std::move(*refused));
  return store_->set_password(id_, password);
}

std::expected<void, EntryError> Entry::delete_password() const { return store_->delete_password(id_); }

std::expected<void, ReplaceError> Entry::replace_password(std::string_view password) const {
  // A refused password still removes the old one first, so the outcome matches a failed set:
  // nothing stored and step set. If the removal itself fails, that error wins and the entry stays
  // as it was.
  if (auto refused = refused_password(password)) {
    if (auto r = remove_before_replace(*store_, id_); !r) return r;
    return std::unexpected(ReplaceError{ReplaceError::Step::set, std::move(*refused)});
  }
  return store_->replace_password(id_, password);
}

}  // namespace velloran
