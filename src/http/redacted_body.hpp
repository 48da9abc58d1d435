// Response bodies kept up to a byte limit and handed back with the stored
// secrets hidden. The limit counts the bytes that the server sent; a secret
// that the cut falls inside is still recognised and hidden whole, so that its
// first bytes never show. For that, a little more than the limit is read,
// and only when the kept bytes end with the start of a secret.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "http/client.hpp"

namespace velloran::http {

struct KeptBody {
  std::string bytes;       // at most the limit
  std::string beyond;      // read past the limit, only to see whether a secret runs across the cut
  bool truncated = false;  // the server sent more than the limit
};

// Reads the rest of the body and keeps at most `limit` bytes; a body of
// exactly the limit is not truncated. Past the limit it reads on only while
// a secret may run across the cut, at most the longest secret's length.
std::expected<KeptBody, Failure> read_kept_body(Response& response, std::uint64_t limit,
                                                std::span<const std::string> secrets);

// The kept bytes as text: decoded as UTF-8 (invalid sequences, and a
// character cut by the limit, become U+FFFD), with every secret replaced.
std::string redacted_text(KeptBody body, std::span<const std::string> secrets);

}  // namespace velloran::http
