#include "shell/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "util/base64.hpp"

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
  std::string_view s = setting;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.find('\n') == std::string_view::npos) {
    if (auto decoded = decode_base64_strict(s); decoded && decoded->find("comment:") != std::string::npos) {
      return *decoded;
    }
  }
  return std::string(setting);
}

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
  for (const std::string_view line : lines(text)) {
    if (line.starts_with("untrusted comment:")) continue;
    raw = decode_base64_strict(line);
    break;
  }
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string(kBadKey));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data) {
  const std::string text = unwrap(signature);
  const std::vector<std::string_view> l = lines(text);
  // untrusted comment, signature, trusted comment, global signature
  std::size_t at = 0;
  if (at < l.size() && l[at].starts_with("untrusted comment:")) ++at;
  if (l.size() < at + 3 || !l[at + 1].starts_with("trusted comment: ")) {
    return std::unexpected(std::string(kBadSignature));
  }
  const auto sig = decode_base64_strict(l[at]);
  const auto global = decode_base64_strict(l[at + 2]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string(kBadSignature));
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return std::unexpected(std::string(kBadSignature));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return std::unexpected(std::string(kOtherKey));

  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int ok = -1;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.public_key.data());
  } else {
    ok = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.public_key.data());
  }
  if (ok != 0) return std::unexpected(std::string(kNoMatch));

  // The trusted comment is signed together with the signature.
  const std::string_view comment = l[at + 1].substr(std::string_view("trusted comment: ").size());
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected(std::string(kBadComment));
  }
  return {};
}

}  // namespace velloran
