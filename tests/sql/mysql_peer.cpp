#include "sql/mysql_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_certs.hpp"

namespace velloran::testing::mysql {
namespace {

constexpr std::uint32_t kClientSsl = 0x0800;
constexpr std::uint32_t kClientConnectWithDb = 0x0008;
constexpr std::uint32_t kClientSecureConnection = 0x8000;
constexpr std::uint32_t kClientPluginAuth = 0x00080000;
constexpr std::uint32_t kClientLenencAuthData = 0x00200000;
constexpr std::size_t kLongestPacket = 1 << 20;

// One client connection, plain or TLS, read and written by whole packets.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ERR_clear_error();
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool start_tls() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) return false;
    TestCertificateAuthority::shared().issue().use_in(ctx_);
    ssl_ = SSL_new(ctx_);
    return ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_accept(ssl_) == 1;
  }

  bool read(std::string& payload, std::uint8_t& seq) {
    unsigned char head[4];
    if (!read_exact(head, 4)) return false;
    const std::size_t n = head[0] | (head[1] << 8) | (head[2] << 16);
    if (n > kLongestPacket) return false;
    seq = head[3];
    payload.assign(n, '\0');
    return read_exact(reinterpret_cast<unsigned char*>(payload.data()), n);
  }

  bool write(std::string_view payload, std::uint8_t seq) {
    std::string packet;
    packet += static_cast<char>(payload.size() & 0xff);
    packet += static_cast<char>((payload.size() >> 8) & 0xff);
    packet += static_cast<char>((payload.size() >> 16) & 0xff);
    packet += static_cast<char>(seq);
    packet += payload;
    std::size_t done = 0;
    while (done < packet.size()) {
      const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, packet.data() + done, static_cast<int>(packet.size() - done))
                                        : ::write(fd_, packet.data() + done, packet.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  bool read_exact(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, out + done, static_cast<int>(n - done))
                                          : ::read(fd_, out + done, n - done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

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
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  {
    Wire wire(fd);
    std::string packet;
    std::uint8_t seq = 0;
    if (!wire.write(greeting(script_), 0) || !wire.read(packet, seq)) {
      ::close(fd);
      return;
    }
    record_.first_packet = packet;
    // A TLS request is the login's first 32 bytes alone.
    if (packet.size() == 32 && (le32(packet) & kClientSsl) != 0) {
      record_.tls = wire.start_tls();
      if (!record_.tls || !wire.read(packet, seq)) {
        ::close(fd);
        return;
      }
    }
    parse_login(packet, record_);
    std::optional<std::string> method = script_.switch_to;
    std::string data = script_.switch_data;
    if (!method && record_.login_method != script_.greeting_method) {
      method = script_.greeting_method;
      data = kScramble;
    }
    bool answered = true;
    if (method) {
      answered = wire.write("\xfe" + *method + '\0' + data, ++seq) && wire.read(packet, seq);
      if (answered) record_.switch_answer = packet;
    }
    record_.logged_in = answered && wire.write(kOk, ++seq);
    int counted = 0;
    while (record_.logged_in && wire.read(packet, seq)) {
      if (packet.empty()) break;
      record_.commands.push_back(packet);
      const char command = packet[0];
      if (command == '\x01') break;     // quit
      if (command == '\x19') continue;  // a statement closed: no answer
      if (command == '\x16') {          // prepare: no columns, no parameters
        if (!wire.write(std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), ++seq)) break;
        continue;
      }
      const bool counts = command == '\x03' || command == '\x17';  // a query, a statement's execution
      if (counts && script_.file_request_at == counted++) {
        if (!wire.write("\xfb" + script_.file, ++seq)) break;
        std::string answer;
        while (wire.read(packet, seq) && !packet.empty()) answer += packet;
        record_.file_answer = answer;
      }
      if (!wire.write(kOk, ++seq)) break;
    }
  }
  ::close(fd);
}

}  // namespace velloran::testing::mysql
