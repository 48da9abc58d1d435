// A TLS server on 127.0.0.1 with a certificate made and signed by itself at
// start, for tests of certificate refusal. A connection that completes the
// handshake gets a small fixed HTTP response.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace velloran::testing {

class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Connections that reached the handshake, completed or not.
  int connections() const { return connections_.load(); }

 private:
  void serve();

  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace velloran::testing
