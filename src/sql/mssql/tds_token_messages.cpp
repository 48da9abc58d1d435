// The tokens of a short body read whole: ERROR and INFO (the server's
// messages), ENVCHANGE (the database, packet size, collation, routing) and
// LOGINACK.
#include <string>
#include <string_view>

#include "sql/mssql/tds_token_reader.hpp"
#include "sql/mssql/tds_tokens.hpp"

namespace velloran::tds {
namespace {

// A cursor over a token body that is already held whole, so it never fetches more bytes. Each read
// returns false when too few bytes remain, and the caller turns that into a malformed-token error.
class Body {
 public:
  explicit Body(std::string_view bytes) : b_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (b_.empty()) return false;
    v = static_cast<std::uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool le(int width, std::uint64_t& v) {
    if (b_.size() < static_cast<std::size_t>(width)) return false;
    v = get_le(reinterpret_cast<const unsigned char*>(b_.data()), width);
    b_.remove_prefix(static_cast<std::size_t>(width));
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (b_.size() < n) return false;
    out = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  // Text with a one- or two-byte count of UTF-16 units.
  bool text(int count_width, std::string& out) {
    std::uint64_t units = 0;
    std::string_view raw;
    // The count is in UTF-16 code units, so the byte length is twice it. A count of 3 takes 6
    // bytes, converted to UTF-8 into `out`.
    if (!le(count_width, units) || !bytes(static_cast<std::size_t>(units) * 2, raw)) return false;
    out.clear();
    append_utf8_from_utf16le(out, raw);
    return true;
  }

 private:
  std::string_view b_;
};

// The name goes into the error text: "message" gives "the server sent a malformed message token".
std::unexpected<TdsError> bad_token(std::string_view name) {
  return malformed(fmt::format("the server sent a malformed {} token", name));
}

}  // namespace

// The body's length comes first, as two little-endian bytes, so a body is at most 65535 bytes. The
// view points into the payload, or into scratch_ when the body straddles packets, so a later read
// into scratch_ overwrites it.
std::expected<std::string_view, TdsError> TokenDecoder::read_short_body() {
  std::uint64_t length = 0;
  TDS_TRY_SET(length, reader_->le<2>());
  return reader_->view(length, scratch_);
}

// Read in order: a four-byte number, the state, the severity, and the text with a two-byte count.
// Two more texts with one-byte counts are read into `ignored` only to step over them and to fail
// on a short body. Any bytes after them are left unread.
std::expected<void, TdsError> TokenDecoder::read_message() {
  std::string_view raw;
  TDS_TRY_SET(raw, read_short_body());
  Body b(raw);
  std::uint64_t number = 0;
  std::string ignored;
  if (!b.le(4, number) || !b.u8(message_.state) || !b.u8(message_.severity) || !b.text(2, message_.text) ||
      !b.text(1, ignored) || !b.text(1, ignored)) {
    return bad_token("message");
  }
  // The number came from four bytes, so narrowing it to 32 bits loses nothing.
  message_.number = static_cast<std::uint32_t>(number);
  return {};
}

std::expected<void, TdsError> TokenDecoder::read_env_change() {
  std::string_view raw;
  TDS_TRY_SET(raw, read_short_body());
  Body b(raw);
  // The reset keeps fields from an earlier ENVCHANGE from carrying over into this one.
  env_ = EnvChange{};
  if (!b.u8(env_.type)) return bad_token("environment change");
  switch (env_.type) {
    // A one-byte length and then that many raw bytes, kept unconverted in new_value.
    case kEnvCollation: {
      std::uint8_t n = 0;
      std::string_view bytes;
      if (!b.u8(n) || !b.bytes(n, bytes)) return bad_token("environment change");
      env_.new_value.assign(bytes);
      return {};
    }
    case kEnvRouting: {
      // The data length and protocol are read only to reach the port; the data length is not
      // checked against the body.
      std::uint64_t data_length = 0;
      std::uint8_t protocol = 0;
      std::uint64_t port = 0;
      if (!b.le(2, data_length) || !b.u8(protocol) || !b.le(2, port) || !b.text(2, env_.routing_server)) {
        return bad_token("routing");
      }
      env_.routing_port = static_cast<std::uint16_t>(port);
      return {};
    }
    // Only the new value is read; what follows it in the body is left unread.
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 13:
    case 19:
      // Text values: the new one first.
      if (!b.text(1, env_.new_value)) return bad_token("environment change");
      return {};
    default: return {};  // transactions and the like: nothing this client uses
  }
}

// The interface byte is dropped, and any bytes after the program name are left unread.
std::expected<void, TdsError> TokenDecoder::read_login_ack() {
  std::string_view raw;
  TDS_TRY_SET(raw, read_short_body());
  Body b(raw);
  std::uint8_t interface = 0;
  std::uint64_t version = 0;
  // le(4) puts the first byte lowest, so bytes 74 00 00 04 give 0x04000074, which the swap below
  // turns into 0x74000004.
  if (!b.u8(interface) || !b.le(4, version) || !b.text(1, ack_.program)) return bad_token("login acknowledgement");
  // The version is sent most significant byte first.
  ack_.tds_version = __builtin_bswap32(static_cast<std::uint32_t>(version));
  return {};
}

}  // namespace velloran::tds
