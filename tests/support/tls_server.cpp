/*
 * Runs a TLS listener on a loopback port on one background thread, using a self-signed identity
 * installed into an OpenSSL context at construction. The constructor binds, listens and creates a
 * wake pipe before it starts the thread, so serve() can poll both. The destructor writes one byte
 * to the pipe, joins the thread, and only then closes the descriptors and frees the context.
 * Connections are handled one at a time: a successful handshake reads up to the end of the request
 * head and gets one fixed response.
 */
#include "support/tls_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/loopback.hpp"
#include "support/test_certs.hpp"

namespace velloran::testing {
namespace {

// Each setup step that fails throws, with the failed step named in the message.
void require_server(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test server: ") + what);
}

// The body is the two bytes that Content-Length declares, and Connection: close matches the socket
// being closed after this one response.
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  require_server(ctx != nullptr, "SSL_CTX_new");
  ctx_ = ctx;
  self_signed_identity().use_in(ctx);

  const LoopbackSocket socket = bind_loopback();
  listener_ = socket.fd;
  port_ = socket.port;
  require_server(::listen(listener_, 16) == 0, "listen");
  require_server(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  // The thread starts last, once every descriptor it polls exists.
  thread_ = std::thread([this] { serve(); });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  // One byte is enough, because serve() returns on any event on the read end; this keeps the join
  // below from waiting forever in poll.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string SelfSignedTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SelfSignedTlsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked before accept, so a stop wins even while a connection is waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The count rises before the handshake, so connections that the client abandons during the
    // handshake are counted too.
    ++connections_;
    // Five-second receive and send limits keep a client that stalls from blocking the only serving
    // thread indefinitely.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string request;
      // Only the head, up to the blank line, is read; any request body is ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      SSL_write(ssl, kResponse.data(), static_cast<int>(kResponse.size()));
      SSL_shutdown(ssl);
    }
    // Errors left by a failed handshake or read are cleared so they do not show up in the next
    // connection's OpenSSL calls on this thread.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace velloran::testing
