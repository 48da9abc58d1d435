// The token stream of a server response (column metadata, rows, done,
// errors, environment changes, the login acknowledgement), decoded one
// token at a time as the packets arrive. Nothing is allocated from a
// length the server sent before its bytes have arrived, and no row takes in
// more than the reader's limits: a row that would is given up (its values
// let go, the rest of the value that crossed the limit read past to its end,
// so that a length the stream cannot hold still shows as a broken stream)
// and the read fails with value_too_long. Values that are never shown (xml,
// user-defined types, return values, a column that a later column of the
// same name hides) are read past as they arrive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/mssql/tds_error.hpp"
#include "sql/mssql/tds_types.hpp"

namespace velloran::tds {

// The payloads of one response's packets, in order.
class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // The next payload; an empty view with `last` set once the message ended.
  struct Payload {
    std::string_view bytes;
    bool last = false;
  };
  virtual std::expected<Payload, TdsError> next_payload() = 0;
};

// A source over bytes already in memory, handed out in pieces of at most
// `piece` bytes (tests and fuzzing: tokens split across packets).
class MemorySource final : public PayloadSource {
 public:
  explicit MemorySource(std::string_view bytes, std::size_t piece = SIZE_MAX) : bytes_(bytes), piece_(piece) {}
  std::expected<Payload, TdsError> next_payload() override;

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

enum class Token : std::uint8_t {
  metadata,    // COLMETADATA: the columns of the rows that follow
  row,         // ROW or NBCROW
  done,        // DONE, DONEPROC, DONEINPROC
  error,       // ERROR
  info,        // INFO
  env_change,  // ENVCHANGE
  login_ack,   // LOGINACK
  end,         // the response has no more bytes
};

struct DoneToken {
  std::uint8_t token = 0;
  std::uint16_t status = 0;
  std::uint64_t row_count = 0;
  bool more() const { return (status & 0x0001) != 0; }
  // The error bit, or the severe-error bit whose results are to be
  // discarded: either way the statement (or the login) failed.
  bool failed() const { return (status & (0x0002 | 0x0100)) != 0; }
};

struct ServerMessage {
  std::uint32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t severity = 0;
  std::string text;
};

struct EnvChange {
  std::uint8_t type = 0;
  std::string new_value;  // text types as UTF-8; collation bytes raw
  // routing (type 20)
  std::uint16_t routing_port = 0;
  std::string routing_server;
};

enum : std::uint8_t {
  kEnvDatabase = 1,
  kEnvPacketSize = 4,
  kEnvCollation = 7,
  kEnvRouting = 20,
};

struct LoginAck {
  std::uint32_t tds_version = 0;
  std::string program;
};

class TokenDecoder {
 public:
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  // `max_row_bytes`: the most that the values of one row may hold, counted
  // as their bytes on the wire and, for text, as the text made of them.
  TokenDecoder(PayloadSource& source, std::uint64_t max_row_bytes);
  ~TokenDecoder();
  TokenDecoder(const TokenDecoder&) = delete;
  TokenDecoder& operator=(const TokenDecoder&) = delete;

  // The next token that the caller looks at; the others (return status,
  // order, column info, feature acknowledgements, ...) are read and dropped.
  std::expected<Token, TdsError> next();

  // The limits for the rows that follow: what their values may hold (as
  // above), and the least JSON text those values can be written as (bytes
  // as their base64, UTF-16 text as half its bytes, other text byte for
  // byte; values of a fixed size are not counted).
  void set_row_limits(std::uint64_t max_row_bytes, std::uint64_t max_row_json) {
    max_row_bytes_ = max_row_bytes;
    max_row_json_ = max_row_json;
  }
  // Gives back the memory of the row's long values (short ones keep their
  // room for the next row).
  void release_row();

  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<TdsValue>& row() const { return row_; }
  const DoneToken& done() const { return done_; }
  const ServerMessage& message() const { return message_; }
  const EnvChange& env_change() const { return env_; }
  const LoginAck& login_ack() const { return ack_; }

 private:
  class Reader;
  std::expected<void, TdsError> read_metadata();
  std::expected<void, TdsError> read_type_info(ColumnType& type);
  std::expected<void, TdsError> read_row(bool null_bitmap);
  std::expected<void, TdsError> read_value(const ColumnType& type, std::size_t column, TdsValue& value);
  // The body of a token with a two-byte length, whole.
  std::expected<std::string_view, TdsError> read_short_body();
  std::expected<void, TdsError> read_message();
  std::expected<void, TdsError> read_env_change();
  std::expected<void, TdsError> read_login_ack();
  std::expected<void, TdsError> read_return_value();
  std::expected<bool, TdsError> read_plp(std::string* out);
  std::expected<void, TdsError> read_counted(std::uint64_t length, std::string* out);
  // The least JSON text that the first `n` bytes on the wire of the value
  // being read make.
  std::uint64_t least_json(std::uint64_t n) const;
  // What `more` bytes of the value being read add to that.
  std::uint64_t more_json(std::uint64_t more) const {
    if (more > kNoLimit - value_wire_) return kNoLimit;
    return least_json(value_wire_ + more) - least_json(value_wire_);
  }
  // Whether `more` bytes of the value being read still fit the row, and
  // taking them in.
  bool row_has_room(std::uint64_t more) const {
    return more <= max_row_bytes_ - std::min(row_held_, max_row_bytes_) &&
           more_json(more) <= max_row_json_ - std::min(row_json_, max_row_json_);
  }
  void hold(std::uint64_t more) {
    row_held_ += more;
    row_json_ += more_json(more);
    value_wire_ += more;
  }
  // Lets go of everything the row holds.
  void give_up_row();
  TextDecoder& decoder_for(const Collation& collation);

  std::unique_ptr<Reader> reader_;
  std::uint64_t max_row_bytes_;
  std::uint64_t max_row_json_ = kNoLimit;
  std::uint64_t row_held_ = 0;  // what the row being read holds
  std::uint64_t row_json_ = 0;  // the least JSON text of what it holds
  // How the bytes of the value being read become JSON text, and how many
  // of them it holds so far.
  enum class Wire : std::uint8_t { bytes, utf16, text } wire_ = Wire::text;
  std::uint64_t value_wire_ = 0;
  bool discarding_ = false;  // values read past, never held
  std::vector<Column> columns_;
  std::vector<char> hidden_;            // per column: a later column of its name hides it
  std::vector<TextDecoder*> decoders_;  // per column; null for non-char columns
  std::map<unsigned, std::unique_ptr<TextDecoder>> decoders_by_page_;
  std::vector<TdsValue> row_;
  std::string scratch_;
  DoneToken done_;
  ServerMessage message_;
  EnvChange env_;
  LoginAck ack_;
};

}  // namespace velloran::tds
