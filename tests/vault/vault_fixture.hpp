// The vault over a fresh in-memory store, and value builders for the tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vault/memory_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran::testing {

class MemoryVault : public ::testing::Test {
 protected:
  MemoryVault() : store(std::make_shared<MemoryEntryStore>()) { set_entry_store(store); }
  ~MemoryVault() override { set_entry_store(nullptr); }

  static EntryId id(std::string_view user) { return EntryId{std::string(kServiceName), std::string(user)}; }

  std::shared_ptr<MemoryEntryStore> store;
};

// The refusal of a key outside the vault's three prefixes.
inline const std::string kPrefixMessage = "Secret key must start with 'mcp:', 'conn:' or 'corvek-auth:'.";

// What read_secret gives, for comparisons.
using Read = std::expected<std::optional<std::string>, std::string>;
inline Read present(std::string value) { return Read(std::in_place, std::move(value)); }
inline Read absent() { return Read(std::optional<std::string>()); }
inline Read failed(std::string message) { return Read(std::unexpect, std::move(message)); }

// Success, or the failure with its message (messages never hold values).
template <typename T>
::testing::AssertionResult ok(const std::expected<T, std::string>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error();
}

// `n` copies of one character (UTF-8).
inline std::string repeat(std::string_view character, std::size_t n) {
  std::string out;
  out.reserve(character.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += character;
  return out;
}

// `n` characters of which every `every`-th lies outside the Basic
// Multilingual Plane (U+1F511), the others are ASCII.
inline std::string mixed_planes(std::size_t n, std::size_t every) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i % every == every - 1) ? "\xF0\x9F\x94\x91" : "k";
  return out;
}

}  // namespace velloran::testing
