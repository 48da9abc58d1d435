#include "sql/mssql/tds_login7.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

namespace velloran::tds {

Bytes scramble_password(std::string_view password) {
  Bytes out = utf16le(password);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>((((b << 4) | (b >> 4)) & 0xFF) ^ 0xA5);
  }
  return out;
}

std::expected<Bytes, TdsError> login7_request(const LoginFields& f) {
  constexpr std::size_t kFixed = 94;
  constexpr std::size_t kMaxChars = 128;
  struct Field {
    std::string_view name;
    Bytes data;  // UTF-16LE
  };
  const std::array<Field, 9> fields = {{
      {"client host name", utf16le(f.client_host)},
      {"login name", utf16le(f.user)},
      {"password", scramble_password(f.password)},
      {"application name", utf16le(f.application)},
      {"server name", utf16le(f.server)},
      {"", {}},  // the unused extension slot
      {"library name", utf16le(f.library)},
      {"language", utf16le(f.language)},
      {"database name", utf16le(f.database)},
  }};
  for (const Field& field : fields) {
    if (field.data.size() / 2 > kMaxChars) {
      return std::unexpected(tds_failure(fmt::format("the {} is longer than {} characters", field.name, kMaxChars)));
    }
  }
  Bytes out(kFixed, '\0');
  std::size_t at = 0;
  auto put32 = [&](std::uint32_t v) {
    set_le32(out, at, v);
    at += 4;
  };
  put32(0);  // total length, set below
  put32(kTdsVersion74);
  put32(f.packet_size);
  put32(0x01000000);  // the client's version
  put32(static_cast<std::uint32_t>(getpid()));
  put32(0);  // connection id
  // Option flags 1: x86 byte order, ASCII, IEEE floats, warn on USE, fail on
  // a database it cannot switch to, and set the language.
  out[at++] = static_cast<char>(0xE0);
  // Option flags 2: fail on a language it cannot set; ODBC behaviour
  // (ANSI null handling, quoted identifiers, ...), as other clients ask.
  out[at++] = 0x03;
  out[at++] = f.read_only_intent ? 0x20 : 0x00;  // type flags: the read-only intent
  out[at++] = 0x00;                              // option flags 3
  put32(0);                                      // client time zone
  put32(0x0409);                                 // client locale
  std::size_t data_at = kFixed;
  Bytes data;
  for (const Field& field : fields) {
    set_le16(out, at, static_cast<std::uint16_t>(data_at));
    set_le16(out, at + 2, static_cast<std::uint16_t>(field.data.size() / 2));
    at += 4;
    data += field.data;
    data_at += field.data.size();
  }
  at += 6;                                   // client id (a MAC address): zeros
  for (int empty = 0; empty < 3; ++empty) {  // SSPI, attach file, new password
    set_le16(out, at, static_cast<std::uint16_t>(data_at));
    set_le16(out, at + 2, 0);
    at += 4;
  }
  set_le32(out, at, 0);  // long SSPI length
  out += data;
  set_le32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace velloran::tds
