// An entry store in process memory: the driver's --store=memory, and tests
// that must see what is stored or make the store fail at a chosen operation.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vault/entry_store.hpp"

namespace velloran {

enum class EntryOp { get, set, remove };

class MemoryEntryStore final : public EntryStore {
 public:
  // A failure that strikes `op` on one entry (on every entry when `user` is
  // empty), after `after` matching calls went through; `once` makes it strike
  // one call only, otherwise it strikes every later one too.
  struct Fault {
    EntryOp op;
    std::string user;
    EntryError error;
    std::size_t after = 0;
    bool once = true;
  };

  std::expected<std::string, EntryError> get_password(const EntryId& id) override;
  std::expected<void, EntryError> set_password(const EntryId& id, std::string_view password) override;
  std::expected<void, EntryError> delete_password(const EntryId& id) override;

  void add_fault(Fault fault);

  // Direct access to the entries, past the limits and the faults: what
  // another program could have left in the store.
  void plant(const EntryId& id, std::string password);
  void erase(const EntryId& id);
  std::optional<std::string> peek(const EntryId& id) const;
  std::vector<EntryId> entries() const;

  // From now on, keeps every operation called, in order (faulted ones
  // included).
  void record_calls();
  std::vector<std::pair<EntryOp, std::string>> calls() const;

 private:
  std::optional<EntryError> fault_for(EntryOp op, const EntryId& id);

  mutable std::mutex mutex_;
  std::map<EntryId, std::string> entries_;
  std::vector<Fault> faults_;
  bool recording_ = false;
  std::vector<std::pair<EntryOp, std::string>> calls_;
};

}  // namespace velloran
