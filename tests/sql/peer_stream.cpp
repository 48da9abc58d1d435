/*
 * Wraps one accepted socket for a scripted server. Reads and writes go straight to the descriptor
 * until start_tls succeeds, and from then on through the SSL object. The destructor frees the TLS
 * state but does not close the descriptor, which stays with whoever accepted it.
 */
#include "sql/peer_stream.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_certs.hpp"

namespace velloran::testing {

PeerStream::PeerStream(int fd) : fd_(fd) {
  // The ten-second timeouts make a stalled read or write fail instead of blocking the serving
  // thread for ever.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// SSL_free runs before SSL_CTX_free. Clearing the thread's OpenSSL error queue stops a failed
// handshake from leaving errors behind for later code on this thread.
PeerStream::~PeerStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ERR_clear_error();
}

// If the handshake fails, ssl_ stays null, so tls() reports false. ctx_ is kept and freed by the
// destructor.
bool PeerStream::start_tls() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return false;
  TestCertificateAuthority::shared().issue().use_in(ctx_);
  SSL* ssl = SSL_new(ctx_);
  // SSL_accept blocks until the handshake completes, fails, or hits the socket timeout.
  if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1 || SSL_accept(ssl) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    return false;
  }
  ssl_ = ssl;
  return true;
}

// Loops because a single read may return fewer bytes than asked. A result of zero or less (end of
// stream, timeout or error) fails the whole read.
bool PeerStream::read_exact(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, bytes + done, static_cast<int>(n - done))
                                        : ::read(fd_, bytes + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Loops over short writes the same way read_exact loops over short reads.
bool PeerStream::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                      : ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace velloran::testing
