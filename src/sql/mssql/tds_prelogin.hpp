// PRELOGIN: the first exchange of a connection, in which client and server
// agree on encryption before anything else is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/mssql/tds_error.hpp"
#include "sql/mssql/tds_wire.hpp"

namespace velloran::tds {

enum EncryptOption : std::uint8_t {
  kEncryptOff = 0x00,     // encryption of the login packet only
  kEncryptOn = 0x01,      // encryption of the whole connection
  kEncryptNotSup = 0x02,  // no encryption at all
  kEncryptReq = 0x03,     // the server requires the whole connection encrypted
  // A flag on the server's answer: it wants a client certificate.
  kEncryptClientCertificate = 0x80,
};

Bytes prelogin_request(EncryptOption encrypt, std::string_view instance);

struct PreloginReply {
  std::uint8_t encrypt = kEncryptNotSup;
  bool instance_ok = true;
};
std::expected<PreloginReply, TdsError> parse_prelogin_reply(std::string_view payload);

}  // namespace velloran::tds
