// A scripted server's end of one client connection: plain bytes, then TLS
// once the server starts it, read and written in whole runs. Reads give up
// after ten seconds of silence, so that a peer never waits for ever.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velloran::testing {

class PeerStream {
 public:
  explicit PeerStream(int fd);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // The server's side of a TLS handshake, with a certificate of the shared
  // test authority for localhost and 127.0.0.1.
  bool start_tls();
  bool tls() const { return ssl_ != nullptr; }

  bool read_exact(void* out, std::size_t n);
  bool write_all(std::string_view bytes);

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace velloran::testing
