// A scripted SQL Server (TDS 7.4) peer inside the test process, on 127.0.0.1
// at a free port. Per connection it answers PRELOGIN with the scripted
// encryption choice, runs the TLS handshake inside PRELOGIN packets (with a
// certificate from the tests' certificate authority or a self-signed one),
// then TLS over the whole connection, or over the login packet only when both
// sides said "off"; it reads LOGIN7 and accepts it, refuses it or answers
// with a routing change; then it answers each SQL batch and RPC request with
// the token stream the script returns. It records everything the client sent
// (password de-obfuscated, RPC parameters parsed, raw bytes kept).
//
//     using namespace velloran::testing::tds;
//     TdsPeer peer({.on_request = [](const Request& r) -> Response {
//       return Tokens().columns({{"a", Type::int_()}}).row({1}).done_in_proc(kDoneCount, 1).end_rpc();
//     }});
//     ... connect to 127.0.0.1:peer.port(), trusting peer.ca_pem() ...
//     EXPECT_EQ(peer.sessions().at(0).login->app_name, "corvek-velloran");
//     EXPECT_EQ(peer.requests().at(0).params.at(2).text(), "@P1 bigint");
//
// Faults: Response::silence() never answers, Response::cut() closes partway,
// Response::wire_bytes() writes bytes below the packet (and TLS) layer, and a
// malformed token is Tokens().raw(...) or a Raw{...} value, for instance
//
//     Tokens().raw("\xAA\xFF\x7F")                       // ERROR whose length runs past the end
//     Tokens().columns({{"v", Type::nvarchar_max()}})     // a PLP value announcing 2^62 bytes
//             .row({Raw{std::string("\0\0\0\0\0\0\0\x40\xFF\xFF\xFF\x7F", 12)}})
//     Response(tokens.bytes().substr(0, n))               // a token cut short, end-of-message set
//     Response::wire_bytes("\x17\x03\x03\x00\x04abcd")   // a TLS record where a packet belongs
//
// Login faults are LoginReply::Kind silent and close; Script::Prelogin silent,
// close and close_in_tls stop earlier. Set LoginReply::packet_size (at least 512) or
// Response::packet_size to make the client put answers together from many
// packets. Waits end when the client goes away or the peer stops. The
// certificate authority's PEM is TdsPeer::ca_pem().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tds_tokens.hpp"

namespace velloran::testing::tds {

enum class Encryption : std::uint8_t { off = 0, on = 1, not_supported = 2, required = 3 };

// The server certificate the peer presents.
enum class Certificate {
  test_ca,      // signed by TestCertificateAuthority::shared(), for localhost and 127.0.0.1
  self_signed,  // signed by itself
  wrong_host,   // signed by the test authority, for another host name only
  expired,      // signed by the test authority, valid until yesterday
  wrong_key,    // naming the test authority as its issuer, signed by another key
};

struct LoginReply {
  enum class Kind {
    accept,  // LOGINACK with environment changes
    refuse,  // ERROR 18456 and a DONE with the error bit
    route,   // LOGINACK then a routing change to route_host:route_port
    silent,  // reads LOGIN7 and never answers
    close,   // reads LOGIN7 and closes the connection
  };
  Kind kind = Kind::accept;
  std::string database = "master";
  // The packet size the peer announces and sends in; 0: the client's own.
  std::uint32_t packet_size = 0;
  Collation collation = Collation::latin1();
  std::string route_host = "127.0.0.1";
  std::uint16_t route_port = 1433;
  // The whole answer in place of the above.
  std::optional<std::string> tokens;
};

// What the client sent in PRELOGIN.
struct PreloginRecord {
  std::string raw;
  std::optional<std::uint8_t> encryption;
  std::string version;  // six bytes
  std::optional<std::string> instance;
  std::optional<std::uint8_t> mars;
};

// What the client sent in LOGIN7.
struct LoginRecord {
  std::string raw;
  std::uint32_t tds_version = 0;  // as on the wire, little-endian: 0x74000004 for 7.4
  std::uint32_t packet_size = 0;
  std::uint32_t client_program_version = 0;
  std::uint32_t client_pid = 0;
  std::uint8_t option_flags1 = 0, option_flags2 = 0, type_flags = 0, option_flags3 = 0;
  std::int32_t time_zone = 0;
  std::uint32_t lcid = 0;
  std::string host_name, user_name, password, app_name, server_name, library_name, language, database;
  std::string client_id;  // six bytes
  bool has_sspi = false;
};

struct Param {
  std::string name;  // as sent, "@P1"; empty for a positional parameter
  std::uint8_t status = 0;
  Type type;
  std::string raw;  // the parameter as on the wire, name to value
  bool null = false;
  std::string data;  // the value's bytes (PLP chunks joined)

  // nchar types as UTF-8; other types: the bytes.
  std::string text() const;
  // Integer types (little-endian, sign-extended); bit gives 0 or 1.
  std::int64_t integer() const;
  // float and real.
  double number() const;
  // The type's name as a declaration would write it: "nvarchar(4000)",
  // "nvarchar(max)", "bigint", "bit", "float", "ntext" ...
  std::string type_name() const;
};

struct Request {
  enum class Kind { sql_batch, rpc, attention, other };
  Kind kind = Kind::other;
  std::uint8_t packet_type = 0;
  std::string raw;                       // the message payload, packets joined
  std::string all_headers;               // the ALL_HEADERS block as sent
  std::string sql;                       // a batch's text
  std::string proc_name;                 // an RPC by name
  std::optional<std::uint16_t> proc_id;  // an RPC by number (10: sp_executesql)
  std::uint16_t option_flags = 0;
  std::vector<Param> params;
  std::string parse_error;  // set when the request did not parse
};

struct Response {
  enum class End {
    complete,  // the last packet carries end-of-message
    silent,    // after what was sent nothing more comes; the connection stays open
    close,     // after what was sent the connection is closed
  };
  std::string tokens;
  End end = End::complete;
  // Send only this many bytes of the tokens, then end as `end` says.
  std::optional<std::size_t> cut_after;
  // Packet size for this response in place of the negotiated one (at least 9).
  std::optional<std::size_t> packet_size;
  // Sent as is on the socket, below packets and TLS, in place of the tokens.
  std::optional<std::string> wire;
  std::chrono::milliseconds delay{0};

  Response() = default;
  Response(const Tokens& t) : tokens(t.bytes()) {}
  Response(std::string t) : tokens(std::move(t)) {}

  static Response silence();
  // The first `n` bytes of `tokens`, then the connection is closed.
  static Response cut(const Tokens& tokens, std::size_t n);
  static Response wire_bytes(std::string bytes, End end = End::close);
};

struct Script {
  Encryption encryption = Encryption::on;
  Certificate certificate = Certificate::test_ca;
  // The highest TLS version offered (OpenSSL's TLS1_2_VERSION or
  // TLS1_3_VERSION). TLS 1.2 by default, as SQL Server offers under TDS 7.x;
  // with 1.3 tedious still logs in, while tsql stalls after the handshake.
  int max_tls_version = 0x0303;
  // close_in_tls: answers, reads the client's first TLS handshake packet,
  // then closes the connection without a TLS alert.
  enum class Prelogin { answer, silent, close, close_in_tls } prelogin = Prelogin::answer;
  // Replaces the PRELOGIN answer's payload.
  std::optional<std::string> prelogin_answer;
  // The encryption byte the answer announces in place of `encryption`'s own
  // (0x80 set: the server asks for a client certificate); the peer goes on
  // as `encryption` says.
  std::optional<std::uint8_t> announced_encryption;
  LoginReply login;
  // Answers SQL batches and RPC requests; without it each gets a bare DONE.
  std::function<Response(const Request&)> on_request;
};

struct Session {
  std::optional<PreloginRecord> prelogin;
  bool tls = false;         // a TLS handshake completed
  std::string tls_version;  // "TLSv1.2"
  bool login_only_tls = false;
  std::optional<LoginRecord> login;
  std::vector<Request> requests;
  bool client_closed = false;  // the client closed while the peer waited or sent
  std::string error;           // why the peer gave up on the connection, if it did
};

class TdsPeer {
 public:
  explicit TdsPeer(Script script = {});
  ~TdsPeer();
  TdsPeer(const TdsPeer&) = delete;
  TdsPeer& operator=(const TdsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // PEM of the authority that signed the peer's certificate (Certificate::test_ca).
  static std::string ca_pem();

  void set_script(Script script);

  std::vector<Session> sessions() const;
  // Every request of every session, in order of arrival.
  std::vector<Request> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_logins(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` connections have ended (closed by the client or the peer).
  bool wait_for_ended(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes every connection and joins the threads; the destructor does it too.
  void stop();

 private:
  class Connection;
  friend class Connection;
  void accept_loop();
  void serve(int fd, std::size_t index);
  template <typename F>
  void update(std::size_t index, F&& f);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<Session> sessions_;
  std::vector<std::size_t> request_order_;  // session index per request, in order
  std::vector<std::size_t> request_slot_;   // position within that session
  std::size_t logins_ = 0;
  std::size_t ended_ = 0;
  bool stopping_ = false;
  std::vector<int> open_fds_;

  std::thread acceptor_;
  std::list<std::thread> connections_;
};

}  // namespace velloran::testing::tds
