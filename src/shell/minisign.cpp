/*
 * Parses minisign public keys and signatures, given either as base64-wrapped text or as plain
 * text, and checks them with libsodium's Ed25519. Both verify entry points share parse_signature,
 * which checks the layout, the sizes, the algorithm tag and the key id. check_signature then
 * verifies the signature over the message, and a second signature over the signature bytes plus
 * the trusted comment. A signature tagged "ED" signs the BLAKE2b-512 hash, which is computed in
 * memory for a buffer or streamed with pread for a file. An "Ed" one signs the raw bytes, and for
 * a file those bytes are mapped read-only.
 */
#include "shell/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "util/base64.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

constexpr std::string_view kBadKey = "the public key is not a minisign public key";
constexpr std::string_view kBadSignature = "the signature is not a minisign signature";
constexpr std::string_view kOtherKey = "the signature was made with another key than the configured one";
constexpr std::string_view kNoMatch = "the signature does not match the file";
constexpr std::string_view kBadComment = "the signature's trusted comment does not verify";

// Line ends only: a trusted comment is signed with its spaces.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The setting decoded from base64 when it is base64 of a text, else as is.
std::string unwrap(std::string_view setting) {
  // Spaces and line ends are trimmed only for the base64 test; when that test fails, the untouched
  // setting is returned.
  std::string_view s = setting;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Multi-line input is already the file's text, so only a single line is tried as base64. Its
  // decoding must also contain "comment:", so a lone key or signature line stays as given unless
  // its decoded bytes contain that text.
  if (s.find('\n') == std::string_view::npos) {
    if (auto decoded = decode_base64_strict(s); decoded && decoded->find("comment:") != std::string::npos) {
      return *decoded;
    }
  }
  return std::string(setting);
}

// Splits on newlines, strips CR/LF ends and drops empty lines, so blank lines do not shift the
// positions that parse_signature counts on. For example, "a\r\n\nb" gives {"a", "b"}. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim_line(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view setting) {
  const std::string text = unwrap(setting);
  std::optional<std::string> raw;
  // The first line that is not an untrusted comment is taken as the key line. If it fails to
  // decode, raw stays empty and the search still ends.
  for (const std::string_view line : lines(text)) {
    if (line.starts_with("untrusted comment:")) continue;
    raw = decode_base64_strict(line);
    break;
  }
  // 42 bytes are the 2-byte "Ed" tag, then the 8-byte key id at offset 2, then the 32-byte Ed25519
  // key at offset 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string(kBadKey));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

struct ParsedSignature {
  bool prehashed = false;  // the file's BLAKE2b-512 hash is signed, not the file
  std::string signature;   // "Ed" or "ED", the key id, the signature
  std::string global;      // the signature of the signature and the trusted comment
  // The text after the "trusted comment: " prefix, with its spaces kept, because it is verified
  // byte for byte.
  std::string comment;
};

std::expected<ParsedSignature, std::string> parse_signature(const MinisignKey& key, std::string_view signature) {
  const std::string text = unwrap(signature);
  const std::vector<std::string_view> l = lines(text);
  // untrusted comment, signature, trusted comment, global signature
  std::size_t at = 0;
  // The untrusted comment is optional. `at` then marks the signature line, which is followed by
  // the trusted comment and the global signature.
  if (at < l.size() && l[at].starts_with("untrusted comment:")) ++at;
  if (l.size() < at + 3 || !l[at + 1].starts_with("trusted comment: ")) {
    return std::unexpected(std::string(kBadSignature));
  }
  auto sig = decode_base64_strict(l[at]);
  auto global = decode_base64_strict(l[at + 2]);
  // 74 bytes are the 2-byte tag, the 8-byte key id and the 64-byte Ed25519 signature. The global
  // line must decode to exactly crypto_sign_BYTES.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string(kBadSignature));
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return std::unexpected(std::string(kBadSignature));
  // A key id mismatch gets its own error, and it is found before any cryptographic check.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return std::unexpected(std::string(kOtherKey));
  return ParsedSignature{prehashed, std::move(*sig), std::move(*global),
                         std::string(l[at + 1].substr(std::string_view("trusted comment: ").size()))};
}

// `message` is the data itself, or its hash for a prehashed signature.
std::expected<void, std::string> check_signature(const ParsedSignature& parsed, const MinisignKey& key,
                                                 std::string_view message) {
  // Skips the tag and the key id, since the 64 signature bytes start at offset 10.
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(parsed.signature.data() + 10);
  if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string(kNoMatch));
  }
  // The trusted comment is signed together with the signature.
  std::string signed_comment(parsed.signature.data() + 10, 64);
  signed_comment.append(parsed.comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected(std::string(kBadComment));
  }
  return {};
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// Views the 64 digest bytes as the message text. The view is valid only while the digest lives.
std::string_view as_text(const Digest& digest) { return {reinterpret_cast<const char*>(digest.data()), digest.size()}; }

// The file's hash, read through `fd` from its start a block at a time.
std::expected<Digest, std::string> file_digest(int fd) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // A 1 MiB block, so the file is hashed without being held whole in memory.
  std::vector<unsigned char> block(1 << 20);
  // pread with an explicit offset starts from 0 whatever the descriptor's position is, and leaves
  // that position unchanged. On EINTR it retries the same offset.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error_text());
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<std::size_t>(n));
    at += n;
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data) {
  auto parsed = parse_signature(key, signature);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A prehashed signature needs the unkeyed 64-byte BLAKE2b of the data, hashed the same way as in
  // file_digest.
  if (!parsed->prehashed) return check_signature(*parsed, key, data);
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return check_signature(*parsed, key, as_text(digest));
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, std::string_view signature, int fd) {
  auto parsed = parse_signature(key, signature);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->prehashed) {
    auto digest = file_digest(fd);
    if (!digest) return std::unexpected(fmt::format("the file cannot be read: {}", digest.error()));
    return check_signature(*parsed, key, as_text(*digest));
  }
  // The legacy form signs the file itself: it is mapped, not read into memory.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("the file cannot be read: {}", last_os_error_text()));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file is checked against an empty message directly.
  if (size == 0) return check_signature(*parsed, key, {});
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(fmt::format("the file cannot be read: {}", last_os_error_text()));
  // The mapping is released whether the check passes or fails, and only then is the result
  // returned.
  auto checked = check_signature(*parsed, key, {static_cast<const char*>(mapped), size});
  ::munmap(mapped, size);
  return checked;
}

}  // namespace velloran
