/*
 * Feeds bytes, in any number of pieces, to an OpenSSL SHA-256 context kept behind a private State,
 * and writes the digest as lower-case hex.
 */
#include "ollama/sha256.hpp"

#include <openssl/evp.h>

#include <array>

namespace velloran {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // The digest is finalised on a copy, so the running context still accepts updates and hex_digest
  // can be called again.
  EVP_MD_CTX_copy_ex(copy, state_->ctx);
  EVP_DigestFinal_ex(copy, digest.data(), &size);
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble then low, so byte 0x3a writes "3a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace velloran
