/*
 * Keeps entries in a map keyed by EntryId under one mutex, and lets tests inject failures and
 * record calls. Each store operation first passes through fault_for. That step logs the call when
 * recording and may return a planted error in place of the real work. plant, erase, peek and
 * entries touch the map directly and bypass both faults and recording.
 */
#include "vault/memory_store.hpp"

#include "util/unicode.hpp"

namespace velloran {

// Runs with the mutex held by the caller. Faults are tested in the order added. Each earlier
// matching call spends one of a fault's after count. Example: after 2 with once set fails the
// third matching call, and later calls pass.
std::optional<EntryError> MemoryEntryStore::fault_for(EntryOp op, const EntryId& id) {
  if (recording_) calls_.emplace_back(op, id.user);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->user.empty() && it->user != id.user)) continue;
    if (it->after > 0) {
      --it->after;
      continue;
    }
    EntryError error = it->error;
    // The return right after the erase keeps the invalidated iterator from being used.
    if (it->once) faults_.erase(it);
    return error;
  }
  return std::nullopt;
}

std::expected<std::string, EntryError> MemoryEntryStore::get_password(const EntryId& id) {
  std::lock_guard lock(mutex_);
  if (auto fault = fault_for(EntryOp::get, id)) return std::unexpected(std::move(*fault));
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(no_entry());
  // Like a store holding bytes that are not text.
  if (!is_valid_utf8(it->second)) return std::unexpected(bad_encoding());
  return it->second;
}

std::expected<void, EntryError> MemoryEntryStore::set_password(const EntryId& id, std::string_view password) {
  std::lock_guard lock(mutex_);
  if (auto fault = fault_for(EntryOp::set, id)) return std::unexpected(std::move(*fault));
  entries_[id] = std::string(password);
  return {};
}

std::expected<void, EntryError> MemoryEntryStore::delete_password(const EntryId& id) {
  std::lock_guard lock(mutex_);
  if (auto fault = fault_for(EntryOp::remove, id)) return std::unexpected(std::move(*fault));
  // erase returns how many entries it removed, so 0 means nothing was stored.
  if (entries_.erase(id) == 0) return std::unexpected(no_entry());
  return {};
}

void MemoryEntryStore::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void MemoryEntryStore::plant(const EntryId& id, std::string password) {
  std::lock_guard lock(mutex_);
  entries_[id] = std::move(password);
}

void MemoryEntryStore::erase(const EntryId& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::optional<std::string> MemoryEntryStore::peek(const EntryId& id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<EntryId> MemoryEntryStore::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<EntryId> ids;
  for (const auto& [id, _] : entries_) ids.push_back(id);
  return ids;
}

void MemoryEntryStore::record_calls() {
  std::lock_guard lock(mutex_);
  recording_ = true;
}

std::vector<std::pair<EntryOp, std::string>> MemoryEntryStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace velloran
