/*
 * Builds the client's PRELOGIN option list and reads the server's answer. The request is a table
 * of five-byte entries (a token, a big-endian offset and a length) ended by 0xFF, followed by the
 * options' data in the same order. The reply is read the same way, and only the encryption choice
 * and whether the instance was accepted are kept.
 */
#include "sql/mssql/tds_prelogin.hpp"

#include <unistd.h>

#include <vector>

namespace velloran::tds {
namespace {

enum : std::uint8_t {
  kOptVersion = 0x00,
  kOptEncryption = 0x01,
  kOptInstance = 0x02,
  kOptThreadId = 0x03,
  kOptMars = 0x04,
  kOptTerminator = 0xFF,
};

}  // namespace

Bytes prelogin_request(EncryptOption encrypt, std::string_view instance) {
  struct Option {
    std::uint8_t token;
    Bytes data;
  };
  Bytes version;
  put_be(version, 0x01000000, 4);  // the client's version: 1.0.0
  put_be(version, 0, 2);
  Bytes instance_name(instance);  // in the server's own single-byte form
  instance_name.push_back('\0');
  Bytes thread;
  put_be(thread, static_cast<std::uint32_t>(getpid()), 4);
  const std::vector<Option> options = {
      {kOptVersion, version},        {kOptEncryption, Bytes(1, static_cast<char>(encrypt))},
      {kOptInstance, instance_name}, {kOptThreadId, thread},
      {kOptMars, Bytes(1, '\0')},
  };
  Bytes out;
  // Data starts after five entries of five bytes plus the terminator, at 26. With an empty
  // instance, the version sits at 26, encryption at 32, the instance's lone zero at 33, the thread
  // id at 34 and MARS at 38, 39 bytes in all.
  std::size_t offset = options.size() * 5 + 1;
  for (const Option& o : options) {
    put_u8(out, o.token);
    put_be(out, offset, 2);
    put_be(out, o.data.size(), 2);
    offset += o.data.size();
  }
  put_u8(out, kOptTerminator);
  for (const Option& o : options) out += o.data;
  return out;
}

std::expected<PreloginReply, TdsError> parse_prelogin_reply(std::string_view payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::size_t n = payload.size();
  PreloginReply reply;
  bool saw_encryption = false;
  std::size_t i = 0;
  for (;;) {
    if (i >= n) return std::unexpected(tds_failure("the server's pre-login reply has no end of its option list"));
    const std::uint8_t token = p[i];
    if (token == kOptTerminator) break;
    if (i + 5 > n) return std::unexpected(tds_failure("the server's pre-login reply is cut short"));
    const std::size_t offset = static_cast<std::size_t>(p[i + 1]) << 8 | p[i + 2];
    const std::size_t length = static_cast<std::size_t>(p[i + 3]) << 8 | p[i + 4];
    // Since each option read below has a length of at least 1 that fits before n, p[offset] is
    // always in range.
    if (offset > n || length > n - offset) {
      return std::unexpected(tds_failure("the server's pre-login reply points past its end"));
    }
    // Unknown tokens are skipped, and a repeated option overwrites the earlier one.
    if (token == kOptEncryption && length >= 1) {
      reply.encrypt = p[offset];
      saw_encryption = true;
    } else if (token == kOptInstance && length >= 1) {
      reply.instance_ok = p[offset] == 0;
    }
    i += 5;
  }
  // As much an answer that leads to no TLS as an unknown choice is.
  if (!saw_encryption) {
    return std::unexpected(
        tds_failure("the server's pre-login reply has no encryption option, so no TLS encryption could be agreed"));
  }
  return reply;
}

}  // namespace velloran::tds
