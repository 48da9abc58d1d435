// One SQL Server connection: pre-login with TLS, login, one sp_executesql
// request, and its rows read one at a time. The socket is opened by the
// caller and handed over; dropping the connection closes it without a word
// to the server.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "sql/mssql/tds_channel.hpp"
#include "sql/mssql/tds_config.hpp"
#include "sql/mssql/tds_packet.hpp"
#include "sql/mssql/tds_rpc.hpp"
#include "sql/mssql/tds_tokens.hpp"

namespace velloran::tds {

// What the client names itself to the server as its library.
inline constexpr std::string_view kClientLibraryName = "corvek-velloran-tds";

class Connection {
 public:
  // Pre-login, TLS as configured, login. Takes ownership of `fd`, a
  // connected TCP socket.
  static std::expected<std::unique_ptr<Connection>, TdsError> open(int fd, const TdsConfig& config, SocketWait& wait);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request; the rows are then read with next_row().
  // `max_row_bytes`: the most the values of one row may hold (a row that
  // would hold more fails next_row() with value_too_long).
  std::expected<void, TdsError> execute(std::string_view statement, std::span<const RpcParam> params,
                                        std::uint64_t max_row_bytes);
  // The limits for the rows read from here on (TokenDecoder::set_row_limits).
  void set_row_limits(std::uint64_t max_row_bytes, std::uint64_t max_row_json) {
    decoder_->set_row_limits(max_row_bytes, max_row_json);
  }
  // Once the row is converted: gives back the memory of its long values.
  void release_row() { decoder_->release_row(); }

  enum class Step { row, end };
  // The next row of any result set (row() and columns() then hold it), or
  // the end of the response. A server error fails the call.
  std::expected<Step, TdsError> next_row();
  const std::vector<Column>& columns() const { return decoder_->columns(); }
  const std::vector<TdsValue>& row() const { return decoder_->row(); }
  // Whether a result set had begun when the last failure came.
  bool result_started() const { return result_started_; }
  // Counts the result sets begun so far: the columns change when it does.
  std::uint64_t result_set() const { return result_set_; }

  std::uint32_t packet_size() const { return packet_size_; }

 private:
  Connection(int fd, SocketWait& wait);
  std::expected<void, TdsError> login(const TdsConfig& config);
  std::expected<void, TdsError> tls_in_prelogin(const TlsOptions& options);

  Channel channel_;
  PacketReader reader_;
  ResponseSource source_;
  std::unique_ptr<TokenDecoder> decoder_;
  std::uint32_t packet_size_ = 4096;
  std::array<unsigned char, 5> collation_{};
  bool result_started_ = false;
  std::uint64_t result_set_ = 0;
  bool finished_ = false;
};

}  // namespace velloran::tds
