/*
 * A minimal PostgreSQL server for tests. The constructor binds and listens, records the actual
 * port, and starts a thread that accepts connections one at a time. serve_one answers the
 * encryption requests, reads the startup parameters, asks for a clear-text password, then answers
 * each message as the Script says. Only the serving thread writes connections_. stop() wakes it
 * through a pipe and joins it, and connections() and the destructor both call stop() before
 * reading or closing anything.
 */
#include "sql/postgres_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "sql/peer_stream.hpp"

namespace velloran::testing::postgres {
namespace {

// Codes from the PostgreSQL protocol that sit where the protocol version goes in a startup packet:
// SSLRequest, GSSENCRequest, and version 3.0 (3 << 16 = 196608).
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssRequest = 80877104;
constexpr std::uint32_t kProtocol3 = 196608;
// A length above 1 MiB (1,048,576) is treated as a broken stream.
constexpr std::uint32_t kLongestMessage = 1 << 20;

// Decodes a big-endian 32-bit value, the byte order the protocol uses.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string put32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A message of the given type with its length in front of the body.
std::string message(char type, std::string_view body) {
  return type + put32(static_cast<std::uint32_t>(body.size() + 4)) + std::string(body);
}

// The untyped packets before the login: length, then the body.
bool read_startup(PeerStream& stream, std::string& body) {
  unsigned char head[4];
  if (!stream.read_exact(head, 4)) return false;
  const std::uint32_t n = be32(head);
  if (n < 8 || n > kLongestMessage) return false;
  body.assign(n - 4, '\0');
  return stream.read_exact(body.data(), body.size());
}

// Same as read_startup, but with a type byte in front. A length below 4 cannot even cover itself.
bool read_message(PeerStream& stream, char& type, std::string& body) {
  unsigned char head[5];
  if (!stream.read_exact(head, 5)) return false;
  type = static_cast<char>(head[0]);
  const std::uint32_t n = be32(head + 1);
  if (n < 4 || n > kLongestMessage) return false;
  body.assign(n - 4, '\0');
  return stream.read_exact(body.data(), body.size());
}

// ReadyForQuery with the transaction status 'I' (idle).
const std::string kReady = message('Z', "I");

// AuthenticationOk, four ParameterStatus messages, BackendKeyData with fixed values, then
// ReadyForQuery. This is enough for a client to consider the login done.
std::string login_accepted() {
  std::string out = message('R', put32(0));
  for (const auto& [name, value] : {std::pair{"server_version", "15.0"},
                                    {"client_encoding", "UTF8"},
                                    {"integer_datetimes", "on"},
                                    {"standard_conforming_strings", "on"}}) {
    out += message('S', std::string(name) + '\0' + value + '\0');
  }
  return out + message('K', put32(1) + put32(2)) + kReady;
}

// An ErrorResponse with severity, code 28P01 (invalid password) and message fields. An extra NUL
// ends the field list.
std::string password_refused(const std::string& user) {
  std::string fields;
  fields += std::string("SFATAL") + '\0';
  fields += std::string("VFATAL") + '\0';
  fields += std::string("C28P01") + '\0';
  fields += "Mpassword authentication failed for user \"" + user + '"' + '\0';
  return message('E', fields + '\0');
}

}  // namespace

// With port 0, the system picks a port, and getsockname writes it back into addr. The thread
// starts last, so it sees the finished setup.
Peer::Peer(Script script, const std::string& address, std::uint16_t port) : script_(script) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("PostgreSQL peer: cannot listen at " + address);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stop() joins the thread before the descriptors close, so serve never polls a closed descriptor.
Peer::~Peer() {
  stop();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// The joinable check makes stop safe to call twice, as connections() and then the destructor do.
void Peer::stop() {
  if (!thread_.joinable()) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
}

// Stopping first means the vector is no longer being written when it is returned. After this, the
// peer accepts no further connections.
const std::vector<Connection>& Peer::connections() {
  stop();
  return connections_;
}

void Peer::serve() {
  for (;;) {
    // The wake byte is never read. Once it is written, every later poll returns at once, and serve
    // ends as soon as no connection is waiting on the listener.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // A connection that has come is served before the peer stops.
    if ((fds[0].revents & POLLIN) == 0) return;
    // A failed accept is retried on the next loop.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another on this thread. A second client waits in the listen
    // backlog until the first ends.
    serve_one(fd);
    ::close(fd);
  }
}

void Peer::serve_one(int fd) {
  // The connection is recorded before anything is read, so even a client that sends nothing
  // appears. Only this thread appends, so the reference stays valid.
  Connection& c = connections_.emplace_back();
  PeerStream stream(fd);
  std::string body;
  for (;;) {
    if (!read_startup(stream, body) || body.size() < 4) return;
    const std::uint32_t code = be32(reinterpret_cast<const unsigned char*>(body.data()));
    // GSS encryption is always declined. The client may then send another startup packet, which
    // the loop reads.
    if (code == kGssRequest) {
      if (!stream.write_all("N")) return;
      continue;
    }
    // An SSL request is honoured only once. A second one after TLS is up fails the protocol check
    // below and ends the connection.
    if (code == kSslRequest && !stream.tls()) {
      c.tls_requested = true;
      if (script_.tls == Script::Tls::refuse) {
        if (!stream.write_all("N")) return;
        continue;
      }
      if (!stream.write_all("S")) return;
      if (script_.tls == Script::Tls::offer_and_fail) {
        char hello[16];
        (void)stream.read_exact(hello, sizeof hello);  // the start of the client's handshake
        return;
      }
      // On success the loop continues, and the startup packet then arrives over TLS.
      c.tls = stream.start_tls();
      if (!c.tls) return;
      continue;
    }
    if (code != kProtocol3) return;
    break;
  }
  // The parameters start after the four-byte version as NUL-terminated key and value pairs. An
  // empty key ends the list: "user\0reader\0\0" gives {user: reader}.
  for (std::size_t pos = 4; pos < body.size();) {
    const std::size_t key_end = body.find('\0', pos);
    if (key_end == std::string::npos || key_end == pos) break;
    const std::size_t value_end = body.find('\0', key_end + 1);
    if (value_end == std::string::npos) break;
    c.startup[body.substr(pos, key_end - pos)] = body.substr(key_end + 1, value_end - key_end - 1);
    pos = value_end + 1;
  }
  char type = 0;
  // Authentication code 3 asks for a clear-text password. The reply must be a 'p' message whose
  // body is the NUL-terminated password.
  if (!stream.write_all(message('R', put32(3))) || !read_message(stream, type, body) || type != 'p') return;
  c.password = body.substr(0, body.find('\0'));
  // When the password is refused, logged_in stays false and the connection ends after the error.
  if (!script_.accept_password) {
    (void)stream.write_all(password_refused(c.startup["user"]));
    return;
  }
  // logged_in is set only if the whole login reply was written, and it guards the message loop.
  c.logged_in = stream.write_all(login_accepted());
  bool first_query = true;
  while (c.logged_in && read_message(stream, type, body)) {
    std::string answer;
    switch (type) {
      case 'Q':
        // Only the first simple query gets the scripted COPY start: 'G' (CopyInResponse) or 'H'
        // (CopyOutResponse). Every later query, and a first one under complete, gets
        // CommandComplete "SET" and ReadyForQuery.
        if (first_query && script_.first_query != Script::FirstQuery::complete) {
          const char start = script_.first_query == Script::FirstQuery::copy_in ? 'G' : 'H';
          // A one-byte format and a two-byte column count, both zero.
          answer = message(start, std::string("\0\0\0", 3));  // text format, no columns
        } else {
          answer = message('C', std::string("SET") + '\0') + kReady;
        }
        first_query = false;
        break;
      // The extended protocol: Parse, Bind and Close get their completion messages, Execute gets
      // CommandComplete "DO", and Sync gets ReadyForQuery.
      case 'P': answer = message('1', ""); break;
      case 'D':
        // Describing a statement ('S') gets a ParameterDescription with zero parameters plus
        // NoData. Describing a portal gets NoData only.
        answer = body.starts_with('S') ? message('t', std::string("\0\0", 2)) + message('n', "") : message('n', "");
        break;
      case 'B': answer = message('2', ""); break;
      case 'E': answer = message('C', std::string("DO") + '\0'); break;
      case 'S': answer = kReady; break;
      case 'C': answer = message('3', ""); break;
      case 'X': return;
      default: break;  // flushes, COPY data and its end: no answer
    }
    // An empty answer means the message needs no reply.
    if (!answer.empty() && !stream.write_all(answer)) return;
  }
}

}  // namespace velloran::testing::postgres
