// Minisign signatures (Ed25519, the file or its BLAKE2b-512 hash signed,
// and a signed trusted comment), verified with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velloran {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// A public key as the updater's setting holds it: the base64 of the
// two-line public-key file, the file's text itself, or its key line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view setting);

// Verifies `data` against a signature given the same ways (the base64 of
// the signature file, or its text). The error says why it fails.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data);
// The same for the file open at `fd`, read from its start without holding
// it in memory.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, std::string_view signature, int fd);

}  // namespace velloran
