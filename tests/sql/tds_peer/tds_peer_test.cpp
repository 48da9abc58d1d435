// The scripted TDS peer's own fault answers, seen from a bare socket without
// TLS: the clients written elsewhere only ever meet a well-behaved peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/tds_peer.hpp"

namespace velloran {
namespace {

using namespace testing::tds;
using namespace std::chrono_literals;

// A TDS client just able to log in without encryption and send one batch.
class BareClient {
 public:
  // Connects to the peer on the loopback address as soon as the object is built. A failed connect
  // is recorded as a test failure, but the object is still built, and its later sends then fail
  // their own assertion.
  explicit BareClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~BareClient() { close(); }
  // Setting fd_ to -1 makes a second call do nothing, for example the destructor's call after a
  // test has already closed the socket itself.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the payload as a single packet. Status 0x01 marks it as the last packet of its message,
  // which is the bit read_message tests. The big-endian length includes the 8-byte header, so a
  // 10-byte payload gives length 18, written as 0x00 0x12. The field holds only 16 bits, so a
  // payload must stay within 65527 bytes.
  void send_message(std::uint8_t type, const std::string& payload) {
    std::string packet;
    packet += static_cast<char>(type);
    packet += '\x01';
    const std::size_t length = payload.size() + 8;
    packet += static_cast<char>(length >> 8);
    packet += static_cast<char>(length & 0xFF);
    packet += std::string("\0\0\1\0", 4);
    packet += payload;
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. The test
    // then fails by assertion rather than the process being killed.
    ASSERT_EQ(::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
  }

  // The next `n` bytes, or fewer when the peer closes or `wait` passes without more.
  std::string read(std::size_t n, std::chrono::milliseconds wait = 5s) {
    // buffer_ keeps any bytes received past n. A recv that also brought part of the next packet
    // therefore loses nothing, and the next call starts from those bytes.
    std::string& got = buffer_;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The wait applies to each poll, not to the whole call. A timeout or poll error stops the
      // loop without setting closed_, and that is how a silent peer is told apart from one that
      // closed.
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means an orderly close and a negative value means an error; both count as the peer
      // having closed.
      if (r <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(r));
    }
    std::string out = got.substr(0, n);
    got.erase(0, out.size());
    return out;
  }
  bool peer_closed() const { return closed_; }

  // One whole message (packets joined), or what came before the peer stopped.
  struct Message {
    std::string payload;
    int packets = 0;
    bool complete = false;
  };
  // Reads packets and appends their bodies until a header carries the 0x01 status bit. A short
  // header or a short body returns what has arrived so far, with complete left false. For example,
  // a peer that stops 10 bytes into a body yields those bytes and complete false.
  Message read_message(std::chrono::milliseconds wait = 5s) {
    Message m;
    for (;;) {
      std::string head = read(8, wait);
      if (head.size() < 8) return m;
      // The big-endian length in bytes 2 and 3 counts the 8-byte header, hence the length - 8
      // below.
      const std::size_t length = (static_cast<std::uint8_t>(head[2]) << 8) | static_cast<std::uint8_t>(head[3]);
      const std::string body = read(length - 8, wait);
      m.payload += body;
      ++m.packets;
      if (body.size() < length - 8) return m;
      if ((head[1] & 0x01) != 0) {
        m.complete = true;
        return m;
      }
    }
  }

  // PRELOGIN saying "cannot encrypt", then a LOGIN7 of user "u", password "p".
  void log_in() {
    // The prelogin answer must arrive as a whole message before LOGIN7 is sent. The peer's answer
    // to LOGIN7 is not read here, so each caller reads it next.
    std::string prelogin = std::string("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF", 11) +
                           std::string("\x0B\x00\x00\x00\x00\x00", 6) + std::string(1, '\x02');
    send_message(0x12, prelogin);
    ASSERT_TRUE(read_message().complete);
    // The 94-byte fixed part comes first; the user name and password are appended after it, and
    // offsets in the fixed part point at them.
    std::string login(94, '\0');
    // Writes v little-endian into two bytes at offset at.
    const auto put16 = [&](std::size_t at, std::size_t v) {
      login[at] = static_cast<char>(v & 0xFF);
      login[at + 1] = static_cast<char>(v >> 8);
    };
    put16(4, 0x0004);
    put16(6, 0x7400);
    put16(8, 4096);
    const std::string user = utf16le("u");
    std::string password = utf16le("p");
    // Scrambles the password as LOGIN7 expects: the nibbles of each byte are swapped, then the
    // byte is XORed with 0xA5. The peer undoes this and records "p", which the first test checks.
    for (char& c : password) {
      const auto b = static_cast<std::uint8_t>(c);
      c = static_cast<char>(static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5));
    }
    // The user name starts at offset 94, the current size, and its length is counted in
    // characters, so 1.
    put16(40, login.size());
    put16(42, 1);
    login += user;
    put16(44, login.size());
    put16(46, 1);
    login += password;
    // The total length is 94 + 2 + 2 = 98. It is written last, once both strings are appended.
    put16(0, login.size());
    send_message(0x10, login);
  }

  void batch(std::string_view sql) { send_message(0x01, std::string("\x04\x00\x00\x00", 4) + utf16le(sql)); }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// Turns encryption off so that BareClient, which has no TLS, can talk to the peer.
Script plain_script(std::function<Response(const Request&)> on_request) {
  Script s;
  s.encryption = Encryption::not_supported;
  s.on_request = std::move(on_request);
  return s;
}

TEST(TdsPeer, AnswersInPacketsOfTheScriptedSizeAndRecordsTheLogin) {
  const Tokens rows = Tokens().columns({{"v", Type::nvarchar(4000)}}).row({std::string(1500, 'x')}).done(kDoneCount, 1);
  Script script = plain_script([&](const Request&) -> Response { return rows; });
  script.login.packet_size = 512;
  TdsPeer peer(script);
  BareClient client(peer.port());
  client.log_in();
  const auto login_answer = client.read_message();
  ASSERT_TRUE(login_answer.complete);
  EXPECT_NE(login_answer.payload.find('\xAD'), std::string::npos);  // LOGINACK
  client.batch("SELECT 1");
  const auto answer = client.read_message();
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.payload, rows.bytes());
  // With packet_size 512, each packet carries 512 - 8 = 504 payload bytes, so the count is the
  // payload size divided by 504, rounded up. The 1500-character nvarchar alone is 3000 bytes, so
  // the answer needs at least six packets.
  EXPECT_EQ(answer.packets, static_cast<int>((rows.bytes().size() + 503) / 504));

  // Waits until the peer has recorded the request, so the session and request lists read below are
  // complete.
  ASSERT_TRUE(peer.wait_for_requests(1));
  const auto sessions = peer.sessions();
  ASSERT_TRUE(sessions.at(0).login);
  EXPECT_EQ(sessions[0].login->user_name, "u");
  EXPECT_EQ(sessions[0].login->password, "p");
  EXPECT_FALSE(sessions[0].tls);
  EXPECT_EQ(peer.requests().at(0).sql, "SELECT 1");
}

TEST(TdsPeer, FaultAnswers) {
  const Tokens rows = Tokens().columns({{"a", Type::int_()}}).row({1}).row({2}).done(kDoneCount, 2);
  struct Case {
    const char* name;
    Response response;
    std::string expected;  // the payload that arrives
    bool complete;         // whether it ends with end-of-message
    bool peer_closes;
  };
  const Case cases[] = {
      {"cut", Response::cut(rows, 10), rows.bytes().substr(0, 10), false, true},
      {"silence", Response::silence(), "", false, false},
      {"truncated token", Response(rows.bytes().substr(0, 12)), rows.bytes().substr(0, 12), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peer, so that wait_for_ended(1) counts only that case's session.
    TdsPeer peer(plain_script([&](const Request&) { return c.response; }));
    BareClient client(peer.port());
    client.log_in();
    ASSERT_TRUE(client.read_message().complete);
    client.batch("SELECT a");
    // The short wait keeps the silence case quick. The truncated-token case is complete at the
    // packet layer even though its token stream stops partway.
    const auto answer = client.read_message(300ms);
    EXPECT_EQ(answer.payload, c.expected);
    EXPECT_EQ(answer.complete, c.complete);
    EXPECT_EQ(client.peer_closed(), c.peer_closes);
    // Even the silent case's session ends once the client closes its side.
    client.close();
    EXPECT_TRUE(peer.wait_for_ended(1));
  }

  // Bytes below the packet layer: a TLS record where a packet should be.
  const std::string record = std::string("\x17\x03\x03\x00\x04", 5) + "abcd";
  TdsPeer peer(plain_script([&](const Request&) { return Response::wire_bytes(record); }));
  BareClient client(peer.port());
  client.log_in();
  ASSERT_TRUE(client.read_message().complete);
  client.batch("SELECT a");
  // Asks for one byte more than the record, so read waits until the peer closes (or 5 s pass).
  // This shows that nothing follows the raw bytes.
  EXPECT_EQ(client.read(record.size() + 1), record);
  EXPECT_TRUE(client.peer_closed());
}

TEST(TdsPeer, LoginFaults) {
  for (const auto kind : {LoginReply::Kind::silent, LoginReply::Kind::close}) {
    // No request reaches the handler in these cases, so it is left empty.
    Script script = plain_script({});
    script.login.kind = kind;
    TdsPeer peer(script);
    BareClient client(peer.port());
    client.log_in();
    // Neither kind sends a login answer; only the close kind also ends the connection.
    EXPECT_EQ(client.read_message(300ms).payload, "");
    EXPECT_EQ(client.peer_closed(), kind == LoginReply::Kind::close);
    ASSERT_TRUE(peer.wait_for_logins(1));
    // A silent peer lets go once the client does.
    client.close();
    EXPECT_TRUE(peer.wait_for_ended(1));
  }
}

}  // namespace
}  // namespace velloran
