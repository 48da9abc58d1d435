/*
 * Drives one SQL Server connection from a handed-over socket to its rows. open() builds the
 * channel, packet reader and response source chain, then runs login(). login() sends PRELOGIN,
 * chooses how much of the connection runs over TLS, runs the handshake inside PRELOGIN packets
 * through tls_in_prelogin(), then sends LOGIN7 and reads the login tokens. execute() sends an
 * sp_executesql RPC and makes a fresh TokenDecoder, which next_row() drains token by token.
 * packet_size_ and collation_ are learned during login and used by every later request, and
 * decoder_ is only set by execute(), so calls must go open(), execute(), then next_row().
 */
#include "sql/mssql/tds_client.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "sql/mssql/tds_login7.hpp"
#include "sql/mssql/tds_prelogin.hpp"

namespace velloran::tds {
namespace {

// Login replies are small; a value in them longer than this is no login.
constexpr std::uint64_t kLoginValueLimit = 1 << 16;

// Passing one less than the buffer size keeps the zeroed last byte, so the name stays
// NUL-terminated even if it is cut short; on failure LOGIN7 gets an empty name.
std::string local_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// reader_ reads from channel_ and source_ from reader_, so the header declares them in this order
// and they are built in this order.
Connection::Connection(int fd, SocketWait& wait) : channel_(fd, wait), reader_(channel_), source_(reader_) {}

Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, TdsError> Connection::open(int fd, const TdsConfig& config,
                                                                      SocketWait& wait) {
  // Uses new because the constructor is private; if login fails, the unique_ptr drops the
  // Connection and with it the socket.
  std::unique_ptr<Connection> c(new Connection(fd, wait));
  if (auto l = c->login(config); !l) return std::unexpected(std::move(l.error()));
  return c;
}

namespace {

// A failure of the transport while the handshake runs is a failed handshake
// (a server that ends it without an alert, say), named so.
TdsError in_handshake(TdsError e) {
  // Only errors of the failure kind get the prefix; errors of any other kind pass through
  // unchanged.
  if (e.kind == TdsError::Kind::failure) e.text = "TLS handshake failed: " + e.text;
  return e;
}

}  // namespace

// Each round steps the handshake and sends its records as a PRELOGIN message on the raw socket,
// since the channel is still plain. It stops once the handshake is done, and otherwise feeds the
// next packet back into it. Output is sent before the done check so the final flight still reaches
// the server. The session goes to the channel only on success, so any failure leaves the channel
// plain.
std::expected<void, TdsError> Connection::tls_in_prelogin(const TlsOptions& options) {
  auto session = TlsSession::create(options);
  if (!session) return std::unexpected(std::move(session.error()));
  TlsSession& tls = **session;
  for (;;) {
    auto done = tls.handshake();
    if (!done) return std::unexpected(std::move(done.error()));
    if (const std::string out = tls.take_output(); !out.empty()) {
      if (auto s = channel_.send_raw(frame_message(kPacketPrelogin, out, packet_size_)); !s) {
        return std::unexpected(in_handshake(std::move(s.error())));
      }
    }
    if (*done) break;
    auto packet = reader_.read();
    if (!packet) return std::unexpected(in_handshake(std::move(packet.error())));
    // The server's handshake records may arrive in PRELOGIN or response packets; any other type
    // ends the handshake.
    if (packet->type != kPacketPrelogin && packet->type != kPacketResponse) {
      return std::unexpected(
          tds_failure(fmt::format("the server sent a packet of type 0x{:02X} during the TLS handshake", packet->type)));
    }
    tls.give_input(packet->payload);
  }
  channel_.use_tls(std::move(*session));
  return {};
}

std::expected<void, TdsError> Connection::login(const TdsConfig& config) {
  const std::string host = config_host(config);
  // Only optional asks for no encryption; mandatory and strict both offer kEncryptOn.
  const bool required = config.encryption != Encryption::optional;
  if (auto s = channel_.send(frame_message(
          kPacketPrelogin, prelogin_request(required ? kEncryptOn : kEncryptOff, config.instance.value_or("")),
          packet_size_));
      !s) {
    return s;
  }
  std::string reply_bytes;
  for (;;) {
    auto packet = reader_.read();
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (packet->type != kPacketResponse) {
      return std::unexpected(tds_failure(fmt::format("the server answered the pre-login with a packet of type 0x{:02X}",
                                                     packet->type)));
    }
    // The total is checked before appending, so a reply spread over many packets cannot grow past
    // kLoginValueLimit.
    if (reply_bytes.size() + packet->payload.size() > kLoginValueLimit) {
      return std::unexpected(tds_failure("the server's pre-login reply is too long"));
    }
    reply_bytes.append(packet->payload);
    if (packet->last()) break;
  }
  auto reply = parse_prelogin_reply(reply_bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->instance_ok) {
    return std::unexpected(tds_failure(fmt::format("the server at this address is not the instance {}",
                                                   config.instance.value_or(""))));
  }

  // Which part of the connection runs over TLS. An answer that leads to
  // none where TLS is required ends the connection before anything of the
  // login is sent; so does one this client does not know.
  enum class Tls { none, login_only, all } tls = Tls::none;
  TlsOptions options;
  // Strict encrypts only with a certificate that verifies: trusting any
  // certificate does not weaken it, as in SqlClient.
  options.verify = !config.trust_server_certificate || config.encryption == Encryption::strict;
  // The certificate name defaults to the host connected to, which is localhost for an empty or "."
  // host.
  options.host = config.host_name_in_certificate.value_or(host);
  options.root_certificates = config.root_certificates;
  // The client-certificate bit is masked off to get the plain choice. With the bit set over off,
  // on or required, the server wants a certificate this client cannot give. Any other choice
  // carrying the bit matches no case below and ends in the default.
  if (const auto choice = static_cast<std::uint8_t>(reply->encrypt & ~kEncryptClientCertificate);
      (reply->encrypt & kEncryptClientCertificate) != 0 &&
      (choice == kEncryptOff || choice == kEncryptOn || choice == kEncryptReq)) {
    return std::unexpected(
        tds_failure("the server asks for a TLS client certificate, and this client offers no client certificates"));
  }
  // On or required from the server means TLS throughout; off or not-supported is refused when TLS
  // is required. Otherwise off encrypts only the login, and not-supported leaves everything plain.
  switch (reply->encrypt) {
    case kEncryptOn:
    case kEncryptReq: tls = Tls::all; break;
    case kEncryptOff:
    case kEncryptNotSup:
      if (required) {
        return std::unexpected(
            tds_failure("the server cannot encrypt the connection, and this connection requires TLS encryption"));
      }
      if (reply->encrypt == kEncryptOff) {
        // Only the login is encrypted, with whatever certificate the server
        // has (a stock server makes itself one): unchecked, as SqlClient
        // does for Encrypt=false.
        tls = Tls::login_only;
        options.verify = false;
      }
      break;
    default:
      return std::unexpected(tds_failure(
          fmt::format("the server answered the pre-login with the encryption choice 0x{:02X}, which this client does "
                      "not know, so no TLS encryption could be agreed",
                      reply->encrypt)));
  }
  if (tls != Tls::none) {
    if (auto t = tls_in_prelogin(options); !t) return t;
  }

  LoginFields fields;
  // value_or builds its argument first, so local_host_name() runs even when a workstation id is
  // set.
  fields.client_host = config.workstation_id.value_or(local_host_name());
  fields.user = config.user;
  fields.password = config.password;
  fields.application = config.application_name.value_or("");
  fields.server = host;
  fields.library = std::string(kClientLibraryName);
  fields.language = config.language.value_or("");
  fields.database = config.database.value_or("");
  fields.packet_size = config.packet_size;
  fields.read_only_intent = config.read_only_intent;
  auto login = login7_request(fields);
  if (!login) return std::unexpected(std::move(login.error()));
  // send() goes through the TLS session when one is in use, so the login record, password
  // included, is encrypted. The session is dropped only after this send.
  if (auto s = channel_.send(frame_message(kPacketLogin7, *login, packet_size_)); !s) return s;
  // With login-only encryption the server answers in the clear.
  if (tls == Tls::login_only) channel_.drop_tls();

  // The login reply gets its own decoder, limited to kLoginValueLimit and separate from decoder_.
  source_.reset();
  TokenDecoder decoder(source_, kLoginValueLimit);
  bool acknowledged = false;
  std::string refusal;
  // The whole response is read to its end. Only the first ERROR text is kept as the refusal, and
  // success is judged only after the end.
  for (;;) {
    auto token = decoder.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token == Token::end) break;
    switch (*token) {
      case Token::login_ack: acknowledged = true; break;
      case Token::error:
        if (refusal.empty()) refusal = decoder.message().text;
        break;
      case Token::done:
        // A login acknowledged and then ended as failed is no login.
        if (decoder.done().failed() && refusal.empty()) {
          refusal = "the server ended the login as failed without saying why";
        }
        break;
      case Token::env_change: {
        const EnvChange& env = decoder.env_change();
        if (env.type == kEnvRouting) {
          return std::unexpected(
              tds_failure(fmt::format("the server redirected the login to {}:{}, which this client does not follow",
                                      env.routing_server, env.routing_port)));
        }
        if (env.type == kEnvPacketSize) {
          // Digits are read up to the first non-digit, and reading stops once the value exceeds
          // 100000, so it cannot overflow. Example: "8000" gives 8000, which is taken; "65536" is
          // above 32767 and an empty value gives 0, and both leave the old size in place.
          unsigned size = 0;
          for (char ch : env.new_value) {
            if (ch < '0' || ch > '9' || size > 100000) break;
            size = size * 10 + static_cast<unsigned>(ch - '0');
          }
          if (size >= 512 && size <= 32767) packet_size_ = size;
        }
        // The collation is kept only when it is exactly five bytes; otherwise the earlier value,
        // zeros at first, stays for execute().
        if (env.type == kEnvCollation && env.new_value.size() == 5) {
          std::copy(env.new_value.begin(), env.new_value.end(), collation_.begin());
        }
        break;
      }
      default: break;
    }
  }
  // The refusal is checked first, so an acknowledged login with an ERROR or a failed DONE still
  // fails.
  if (!refusal.empty()) return std::unexpected(tds_failure(refusal));
  if (!acknowledged) return std::unexpected(tds_failure("the server ended the login without accepting it"));
  return {};
}

std::expected<void, TdsError> Connection::execute(std::string_view statement, std::span<const RpcParam> params,
                                                  std::uint64_t max_row_bytes) {
  // Frames with the packet size and collation agreed at login.
  const std::string request = sp_executesql_request(statement, params, collation_);
  if (auto s = channel_.send(frame_message(kPacketRpc, request, packet_size_)); !s) return s;
  source_.reset();
  // Each request gets a new decoder with its own row limit, and the previous decoder is released.
  // result_set_ is not reset, so it keeps counting across requests.
  decoder_ = std::make_unique<TokenDecoder>(source_, max_row_bytes);
  result_started_ = false;
  finished_ = false;
  return {};
}

std::expected<Connection::Step, TdsError> Connection::next_row() {
  // Once END is seen, later calls return end without touching the decoder.
  if (finished_) return Step::end;
  for (;;) {
    auto token = decoder_->next();
    if (!token) return std::unexpected(std::move(token.error()));
    switch (*token) {
      case Token::row: return Step::row;
      case Token::metadata:
        // A metadata token with no columns still counts as a result set but does not mark one as
        // begun.
        if (!decoder_->columns().empty()) result_started_ = true;
        ++result_set_;
        break;
      // An ERROR token fails this call at once; finished_ stays false.
      case Token::error: return std::unexpected(tds_failure(decoder_->message().text));
      case Token::done:
        // A server names its error in an ERROR token first, which ends the
        // call above; a statement ended as failed without one still failed.
        if (decoder_->done().failed()) {
          return std::unexpected(tds_failure("the server ended a statement as failed without saying why"));
        }
        break;
      case Token::end: finished_ = true; return Step::end;
      default: break;
    }
  }
}

}  // namespace velloran::tds
