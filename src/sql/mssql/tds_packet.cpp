/*
 * Cuts outgoing messages into packets and reads incoming packets out of one growing buffer.
 * PacketReader pulls bytes from the Channel in fixed chunks and hands out each packet as a view
 * into its buffer, which stays valid only until the next read. ResponseSource sits on top and
 * feeds the token decoder the payloads of one response message. It stops at the packet marked end
 * of message, until reset is called.
 */
#include "sql/mssql/tds_packet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sql/mssql/tds_wire.hpp"

namespace velloran::tds {

std::string frame_message(std::uint8_t type, std::string_view payload, std::size_t packet_size) {
  // Each packet carries up to room payload bytes. A 10,000-byte payload with packet_size 4096 has
  // room 4088, so it goes as packets of 4088, 4088 and 1824 bytes, numbered 1 to 3, with only the
  // third marked end of message.
  const std::size_t room = packet_size - kPacketHeaderSize;
  std::string out;
  out.reserve(payload.size() + (payload.size() / room + 1) * kPacketHeaderSize);
  std::uint8_t id = 1;
  // The do-while sends an empty payload as one header-only packet marked end of message.
  do {
    const std::size_t take = std::min(room, payload.size());
    const bool last = take == payload.size();
    put_u8(out, type);
    put_u8(out, last ? kStatusEndOfMessage : 0);
    put_be(out, take + kPacketHeaderSize, 2);
    put_be(out, 0, 2);  // the server's process id: the client sends 0
    put_u8(out, id++);
    put_u8(out, 0);  // window
    out.append(payload.substr(0, take));
    payload.remove_prefix(take);
  } while (!payload.empty());
  return out;
}

std::expected<void, TdsError> PacketReader::fill(std::size_t n) {
  while (buffer_.size() - start_ < n) {
    // What was handed out before is no longer in use: drop it.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    constexpr std::size_t kChunk = 32768;
    const std::size_t at = buffer_.size();
    buffer_.resize(at + kChunk);
    auto got = channel_.receive(buffer_.data() + at, kChunk);
    // The buffer is cut back to what was actually received before any error is returned, so it
    // never holds bytes that were not received.
    buffer_.resize(at + (got ? *got : 0));
    if (!got) return std::unexpected(std::move(got.error()));
  }
  return {};
}

std::expected<Packet, TdsError> PacketReader::read() {
  if (auto f = fill(kPacketHeaderSize); !f) return std::unexpected(std::move(f.error()));
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint8_t type = h[0];
  if (type >= 0x14 && type <= 0x17 && h[1] == 0x03) {
    return std::unexpected(tds_failure("the server sent TLS records where a TDS packet was expected"));
  }
  // The length counts the header too and is two bytes, big-endian.
  const std::size_t length = static_cast<std::size_t>(h[2]) << 8 | h[3];
  if (length < kPacketHeaderSize) {
    return std::unexpected(
        tds_failure(fmt::format("the server sent a packet whose length {} is shorter than its header", length)));
  }
  Packet p;
  p.type = type;
  p.status = h[1];
  if (auto f = fill(length); !f) return std::unexpected(std::move(f.error()));
  p.payload = std::string_view(buffer_).substr(start_ + kPacketHeaderSize, length - kPacketHeaderSize);
  start_ += length;
  return p;
}

std::expected<PayloadSource::Payload, TdsError> ResponseSource::next_payload() {
  // Once the last packet has been seen, further calls return an empty final payload without
  // reading until reset is called.
  if (done_) return Payload{{}, true};
  auto packet = reader_.read();
  if (!packet) return std::unexpected(std::move(packet.error()));
  if (packet->type != kPacketResponse) {
    return std::unexpected(tds_failure(
        fmt::format("the server sent a packet of type 0x{:02X} where a response was expected", packet->type)));
  }
  done_ = packet->last();
  return Payload{packet->payload, done_};
}

}  // namespace velloran::tds
