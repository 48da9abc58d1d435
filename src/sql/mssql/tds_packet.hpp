// TDS packets: an eight-byte header (type, status, length, ...) and a
// payload; a message is one or more packets, the last marked end of
// message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sql/mssql/tds_channel.hpp"
#include "sql/mssql/tds_tokens.hpp"

namespace velloran::tds {

enum PacketType : std::uint8_t {
  kPacketRpc = 0x03,
  kPacketResponse = 0x04,
  kPacketLogin7 = 0x10,
  kPacketPrelogin = 0x12,
};

inline constexpr std::size_t kPacketHeaderSize = 8;
inline constexpr std::uint8_t kStatusEndOfMessage = 0x01;

// The packets of one message, each at most `packet_size` bytes.
std::string frame_message(std::uint8_t type, std::string_view payload, std::size_t packet_size);

struct Packet {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::string_view payload;  // valid until the next read
  bool last() const { return (status & kStatusEndOfMessage) != 0; }
};

class PacketReader {
 public:
  explicit PacketReader(Channel& channel) : channel_(channel) {}
  // One whole packet; its header is checked before its payload is read.
  std::expected<Packet, TdsError> read();

 private:
  std::expected<void, TdsError> fill(std::size_t n);
  Channel& channel_;
  std::string buffer_;  // bytes received; the last packet handed out ends at start_
  std::size_t start_ = 0;
};

// The payloads of one response message, for the token decoder.
class ResponseSource final : public PayloadSource {
 public:
  explicit ResponseSource(PacketReader& reader) : reader_(reader) {}
  std::expected<Payload, TdsError> next_payload() override;
  // Ready for the next response.
  void reset() { done_ = false; }

 private:
  PacketReader& reader_;
  bool done_ = false;
};

}  // namespace velloran::tds
