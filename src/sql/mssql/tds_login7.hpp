// LOGIN7: the login with SQL Server authentication (login name and
// password), the application name, the database, the language and the
// packet size asked for, and the intent to only read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sql/mssql/tds_error.hpp"
#include "sql/mssql/tds_wire.hpp"

namespace velloran::tds {

inline constexpr std::uint32_t kTdsVersion74 = 0x74000004;

struct LoginFields {
  std::string client_host;
  std::string user;
  std::string password;
  std::string application;
  std::string server;
  std::string library;
  std::string language;  // empty: the login's default
  std::string database;
  std::uint32_t packet_size = 4096;
  bool read_only_intent = false;
};

// Fails when a field is longer than the protocol allows (128 characters).
std::expected<Bytes, TdsError> login7_request(const LoginFields& fields);

// The password as LOGIN7 carries it: each byte of its UTF-16 form with its
// halves swapped, then XOR 0xA5. (It is only ever sent inside TLS, unless
// the connection string turned encryption off and the server has none.)
Bytes scramble_password(std::string_view password);

}  // namespace velloran::tds
