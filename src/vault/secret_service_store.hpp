// The entry store on Linux: the Secret Service (gnome-keyring, KeePassXC,
// KWallet's service) on the D-Bus session bus, through libsecret. Windows
// keeps one generic credential per target name; here each entry is one item
// of the default collection, found by its attributes "service" and
// "username" (the names keyring tools show) and labelled with the target
// name.
//
// The store never prompts and never waits without end: a locked or missing
// default collection is reported as no access instead of asking the user to
// unlock or create it, and every operation is cancelled when its time is up.
#pragma once

#include <chrono>
#include <memory>

#include "vault/entry_store.hpp"

namespace velloran {

class SecretServiceStore final : public EntryStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

  // `timeout` bounds each operation, from its start to its answer.
  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::expected<std::string, EntryError> get_password(const EntryId& id) override;
  std::expected<std::vector<std::string>, EntryError> get_passwords(const EntryId& id) override;
  std::expected<void, EntryError> set_password(const EntryId& id, std::string_view password) override;
  std::expected<void, EntryError> delete_password(const EntryId& id) override;
  std::expected<void, ReplaceError> replace_password(const EntryId& id, std::string_view password) override;
  void begin_operation() override;
  void end_operation() override;
  void expect_entries(std::span<const EntryId> ids, bool passwords) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloran
