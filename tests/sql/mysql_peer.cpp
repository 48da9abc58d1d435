#include "sql/mysql_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "sql/peer_stream.hpp"

namespace velloran::testing::mysql {
namespace {

constexpr std::uint32_t kClientSsl = 0x0800;
constexpr std::uint32_t kClientConnectWithDb = 0x0008;
constexpr std::uint32_t kClientSecureConnection = 0x8000;
constexpr std::uint32_t kClientPluginAuth = 0x00080000;
constexpr std::uint32_t kClientLenencAuthData = 0x00200000;
constexpr std::size_t kLongestPacket = 1 << 20;

// Whole packets on the connection.
bool read_packet(PeerStream& stream, std::string& payload, std::uint8_t& seq) {
  unsigned char head[4];
  if (!stream.read_exact(head, 4)) return false;
  const std::size_t n = head[0] | (head[1] << 8) | (head[2] << 16);
  if (n > kLongestPacket) return false;
  seq = head[3];
  payload.assign(n, '\0');
  return stream.read_exact(payload.data(), n);
}

bool write_packet(PeerStream& stream, std::string_view payload, std::uint8_t seq) {
  std::string packet;
  packet += static_cast<char>(payload.size() & 0xff);
  packet += static_cast<char>((payload.size() >> 8) & 0xff);
  packet += static_cast<char>((payload.size() >> 16) & 0xff);
  packet += static_cast<char>(seq);
  packet += payload;
  return stream.write_all(packet);
}

std::string greeting(const Script& script) {
  const std::uint32_t caps = 0x81fff7feu | (script.offer_tls ? kClientSsl : 0);
  std::string body;
  body += '\x0a';
  body += std::string("5.5.5-10.11.19-MariaDB") + '\0';
  body += std::string("\x01\0\0\0", 4);  // connection id
  body += "abcdefgh";                    // scramble, first part
  body += '\0';
  body += static_cast<char>(caps & 0xff);
  body += static_cast<char>((caps >> 8) & 0xff);
  body += '\x2d';                    // utf8mb4
  body += std::string("\x02\0", 2);  // status
  body += static_cast<char>((caps >> 16) & 0xff);
  body += static_cast<char>((caps >> 24) & 0xff);
  body += '\x15';                              // scramble length 21
  body += std::string(10, '\0');               // reserved, MariaDB's extended capabilities
  body += std::string("ijklmnopqrst") + '\0';  // scramble, second part
  body += script.greeting_method + '\0';
  return body;
}

const std::string kOk("\x00\x00\x00\x02\x00\x00\x00", 7);
const std::string kScramble = std::string("abcdefghijklmnopqrst") + '\0';

std::uint32_t le32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// The text up to the next NUL, from `pos` on.
std::string take_text(std::string_view s, std::size_t& pos) {
  const std::size_t end = s.find('\0', pos);
  if (end == std::string_view::npos) {
    pos = s.size();
    return {};
  }
  std::string out(s.substr(pos, end - pos));
  pos = end + 1;
  return out;
}

// The client's login: its method and authentication answer.
void parse_login(std::string_view login, Record& record) {
  if (login.size() < 32) return;
  const std::uint32_t caps = le32(login);
  record.login_capabilities = caps;
  std::size_t pos = 32;
  take_text(login, pos);  // user
  std::size_t length = 0;
  if ((caps & (kClientLenencAuthData | kClientSecureConnection)) != 0 && pos < login.size()) {
    length = static_cast<unsigned char>(login[pos++]);  // short answers only
    record.login_answer = std::string(login.substr(pos, length));
    pos += length;
  } else {
    record.login_answer = take_text(login, pos);
  }
  if ((caps & kClientConnectWithDb) != 0) take_text(login, pos);
  if ((caps & kClientPluginAuth) != 0) record.login_method = take_text(login, pos);
}

}  // namespace

Peer::Peer(Script script) : script_(std::move(script)), socket_(bind_loopback()) {
  ::listen(socket_.fd, 1);
  thread_ = std::thread([this] { serve(); });
}

Peer::~Peer() {
  if (thread_.joinable()) thread_.join();
  ::close(socket_.fd);
}

const Record& Peer::record() {
  if (thread_.joinable()) thread_.join();
  return record_;
}

void Peer::serve() {
  pollfd listening{socket_.fd, POLLIN, 0};
  if (::poll(&listening, 1, 10'000) != 1) return;
  const int fd = ::accept(socket_.fd, nullptr, nullptr);
  if (fd < 0) return;
  {
    PeerStream wire(fd);
    converse(wire);
  }
  ::close(fd);
}

void Peer::converse(PeerStream& wire) {
  std::string packet;
  std::uint8_t seq = 0;
  if (!write_packet(wire, greeting(script_), 0) || !read_packet(wire, packet, seq)) return;
  record_.first_packet = packet;
  // A TLS request is the login's first 32 bytes alone.
  if (packet.size() == 32 && (le32(packet) & kClientSsl) != 0) {
    record_.tls = wire.start_tls();
    if (!record_.tls || !read_packet(wire, packet, seq)) return;
  }
  parse_login(packet, record_);
  std::optional<std::string> method = script_.switch_to;
  std::string data = script_.switch_data;
  if (!method && record_.login_method != script_.greeting_method) {
    method = script_.greeting_method;
    data = kScramble;
  }
  if (method) {
    if (!write_packet(wire, "\xfe" + *method + '\0' + data, ++seq) || !read_packet(wire, packet, seq)) return;
    record_.switch_answer = packet;
  }
  record_.logged_in = write_packet(wire, kOk, ++seq);
  int counted = 0;
  while (record_.logged_in && read_packet(wire, packet, seq) && !packet.empty()) {
    record_.commands.push_back(packet);
    const char command = packet[0];
    if (command == '\x01') return;    // quit
    if (command == '\x19') continue;  // a statement closed: no answer
    if (command == '\x16') {          // prepare: no columns, no parameters
      if (!write_packet(wire, std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), ++seq)) return;
      continue;
    }
    const bool counts = command == '\x03' || command == '\x17';  // a query, a statement's execution
    if (counts && script_.file_request_at == counted++) {
      if (!write_packet(wire, "\xfb" + script_.file, ++seq)) return;
      std::string answer;
      while (read_packet(wire, packet, seq) && !packet.empty()) answer += packet;
      record_.file_answer = answer;
    }
    if (!write_packet(wire, kOk, ++seq)) return;
  }
}

}  // namespace velloran::testing::mysql
