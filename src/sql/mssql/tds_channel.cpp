/*
 * Provides the TDS byte channel over a non-blocking socket, optionally wrapped in a TLS session.
 * TlsSession drives OpenSSL through two memory BIOs instead of the socket: give_input feeds
 * received records in, and take_output drains records to be sent. The caller therefore decides how
 * records travel. Channel's send and receive go either raw or through the session. Every point
 * that would block waits through the SocketWait, and a false answer from it becomes an aborted
 * error. The Channel owns the socket and closes it after dropping the session.
 */
#include "sql/mssql/tds_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velloran::tds {
namespace {

// These cast the session's stored handles back to their OpenSSL types.
SSL* as_ssl(void* p) { return static_cast<SSL*>(p); }
BIO* as_bio(void* p) { return static_cast<BIO*>(p); }

// A 16-byte buffer holds either address family. A host that parses as either is a literal: it gets
// no SNI and is checked as an IP rather than a name.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string openssl_errors() {
  std::string out;
  // Drains the whole OpenSSL error queue, joining the entries with "; " and leaving the queue
  // empty.
  while (const unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<TlsSession>, TdsError> TlsSession::create(const TlsOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(tds_failure("TLS could not be set up: " + openssl_errors()));
  // TDS 7 carries the handshake inside its own packets and then switches to
  // records on the socket; TLS 1.3 would send session tickets after the
  // handshake, into the middle of that switch. TLS 1.2 is what the servers
  // speak here.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (options.verify) {
    // With verification on, an empty root_certificates falls back to OpenSSL's default paths;
    // otherwise it is used as a CA file.
    const int loaded = options.root_certificates.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, options.root_certificates.c_str(), nullptr);
    if (loaded != 1) {
      SSL_CTX_free(ctx);
      return std::unexpected(tds_failure("TLS could not read the trusted root certificates: " + openssl_errors()));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session holds its own reference
  if (ssl == nullptr) return std::unexpected(tds_failure("TLS could not be set up: " + openssl_errors()));
  std::unique_ptr<TlsSession> session(new TlsSession);
  session->ssl_ = ssl;
  session->verify_ = options.verify;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The ssl handle is already owned by the session, so returning here frees it; each BIO is freed
  // separately because neither has been attached yet.
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(tds_failure("TLS could not be set up: out of memory"));
  }
  SSL_set_bio(ssl, in, out);  // the session owns both
  session->in_ = in;
  session->out_ = out;
  // Client role: the first SSL_do_handshake writes a ClientHello into the out BIO.
  SSL_set_connect_state(ssl);
  const bool literal = is_ip_literal(options.host);
  if (!literal && !options.host.empty()) SSL_set_tlsext_host_name(ssl, options.host.c_str());
  if (options.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard in the certificate may match only a whole leftmost label, never a partial one.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), options.host.size());
    if (ok != 1) return std::unexpected(tds_failure("TLS could not check the host name " + options.host));
  }
  return session;
}

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(as_ssl(ssl_));
}

// A refused certificate is reported in preference to the queued OpenSSL errors, and those are
// cleared so they do not reach a later message.
TdsError TlsSession::failure(std::string_view during) {
  std::string text = fmt::format("TLS {} failed", during);
  if (verify_) {
    const long result = SSL_get_verify_result(as_ssl(ssl_));
    if (result != X509_V_OK) {
      ERR_clear_error();
      return tds_failure(fmt::format("{}: the server certificate was refused: {}", text,
                                     X509_verify_cert_error_string(result)));
    }
  }
  const std::string errors = openssl_errors();
  if (!errors.empty()) text += ": " + errors;
  return tds_failure(std::move(text));
}

std::expected<bool, TdsError> TlsSession::handshake() {
  const int rc = SSL_do_handshake(as_ssl(ssl_));
  // true means done. false means OpenSSL needs more input: the caller must send take_output(),
  // feed the reply through give_input() and call again. Any other error code is a failure.
  if (rc == 1) return true;
  const int e = SSL_get_error(as_ssl(ssl_), rc);
  if (e == SSL_ERROR_WANT_READ) return false;
  return std::unexpected(failure("handshake"));
}

std::string TlsSession::take_output() {
  std::string out;
  char buffer[16384];
  for (;;) {
    // An empty memory BIO returns a non-positive count, which ends the drain.
    const int n = BIO_read(as_bio(out_), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void TlsSession::give_input(std::string_view records) {
  while (!records.empty()) {
    // Writes at most 1 MiB per call so that the length fits in an int.
    const int n = BIO_write(as_bio(in_), records.data(),
                            static_cast<int>(std::min<std::size_t>(records.size(), 1 << 20)));
    if (n <= 0) return;
    records.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<void, TdsError> TlsSession::write(std::string_view plain) {
  while (!plain.empty()) {
    // This only encrypts into the out BIO; the records still have to be taken with take_output()
    // and sent.
    const int n = SSL_write(as_ssl(ssl_), plain.data(), static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 20)));
    if (n <= 0) return std::unexpected(failure("write"));
    plain.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, TdsError> TlsSession::read(char* buffer, std::size_t size) {
  const int n = SSL_read(as_ssl(ssl_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
  if (n > 0) return static_cast<std::size_t>(n);
  const int e = SSL_get_error(as_ssl(ssl_), n);
  // Zero means the session needs more records, not end of stream; a clean TLS close is returned as
  // an error instead.
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(tds_failure("the server closed the TLS session"));
  return std::unexpected(failure("read"));
}

// ---- the channel ----------------------------------------------------------

Channel::Channel(int fd, SocketWait& wait) : fd_(fd), wait_(wait) {
  // The socket is made non-blocking, so send and recv give EAGAIN and the SocketWait decides how
  // long to wait. A failing fcntl leaves the flags as they were.
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Channel::~Channel() {
  tls_.reset();
  if (fd_ >= 0) close(fd_);
}

std::expected<void, TdsError> Channel::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits for writability; a false wait answer means the abort fired.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_.wait(fd_, false)) return std::unexpected(tds_aborted());
      continue;
    }
    return std::unexpected(tds_failure(fmt::format("could not send to the server: {}", std::strerror(errno))));
  }
  return {};
}

std::expected<std::size_t, TdsError> Channel::receive_raw(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returning 0 is an orderly close by the server.
    if (n == 0) return std::unexpected(tds_failure("the server closed the connection"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_.wait(fd_, true)) return std::unexpected(tds_aborted());
      continue;
    }
    return std::unexpected(tds_failure(fmt::format("could not read from the server: {}", std::strerror(errno))));
  }
}

std::expected<void, TdsError> Channel::send(std::string_view bytes) {
  if (!tls_) return send_raw(bytes);
  // The whole plaintext is encrypted first, then every resulting record is sent raw in one call.
  if (auto w = tls_->write(bytes); !w) return w;
  return send_raw(tls_->take_output());
}

std::expected<std::size_t, TdsError> Channel::receive(char* buffer, std::size_t size) {
  if (!tls_) return receive_raw(buffer, size);
  char records[16384];
  for (;;) {
    auto n = tls_->read(buffer, size);
    if (!n) return n;
    // A zero count means the session wants more records. Anything it queued is flushed, one socket
    // chunk of up to 16 KiB is read and fed in, and the read is retried.
    if (*n > 0) return n;
    // Anything the session wants to say first (an alert, a renegotiation).
    if (std::string out = tls_->take_output(); !out.empty()) {
      if (auto s = send_raw(out); !s) return std::unexpected(std::move(s.error()));
    }
    auto got = receive_raw(records, sizeof records);
    if (!got) return std::unexpected(std::move(got.error()));
    tls_->give_input(std::string_view(records, *got));
  }
}

}  // namespace velloran::tds
