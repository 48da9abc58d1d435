// The byte pipe to the server: a connected TCP socket, optionally with TLS
// on top. Every wait on the socket goes through the caller's SocketWait, so
// that the caller's abort ends it at once. TLS runs on memory buffers: the
// handshake can then travel inside PRELOGIN packets, as TDS 7 wants, and
// the connection still never blocks outside a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sql/mssql/tds_error.hpp"

namespace velloran::tds {

class SocketWait {
 public:
  virtual ~SocketWait() = default;
  // Waits until `fd` is readable (or writable); false when the caller
  // aborted.
  virtual bool wait(int fd, bool for_read) = 0;
};

struct TlsOptions {
  bool verify = true;             // the chain and the host name
  std::string host;               // the name (or address) the certificate must carry
  std::string root_certificates;  // PEM file; empty for OpenSSL's default locations
};

// One TLS session on memory buffers.
class TlsSession {
 public:
  static std::expected<std::unique_ptr<TlsSession>, TdsError> create(const TlsOptions& options);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake: true when done; false when it needs bytes
  // from the server (take_output() first).
  std::expected<bool, TdsError> handshake();
  // Records to send to the server.
  std::string take_output();
  // Records from the server.
  void give_input(std::string_view records);
  // Plain text in, records out (take_output()).
  std::expected<void, TdsError> write(std::string_view plain);
  // Plain text from the records given so far; 0 when more records are needed.
  std::expected<std::size_t, TdsError> read(char* buffer, std::size_t size);

 private:
  TlsSession() = default;
  TdsError failure(std::string_view during);
  void* ssl_ = nullptr;  // SSL*
  void* in_ = nullptr;   // BIO*
  void* out_ = nullptr;  // BIO*
  bool verify_ = true;
};

class Channel {
 public:
  // Takes ownership of a connected socket.
  Channel(int fd, SocketWait& wait);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::expected<void, TdsError> send(std::string_view bytes);
  // At least one byte.
  std::expected<std::size_t, TdsError> receive(char* buffer, std::size_t size);

  // Bytes on the socket itself, whatever the TLS state.
  std::expected<void, TdsError> send_raw(std::string_view bytes);
  std::expected<std::size_t, TdsError> receive_raw(char* buffer, std::size_t size);

  // From here on, everything goes through `tls` (null: back to plain).
  void use_tls(std::unique_ptr<TlsSession> tls) { tls_ = std::move(tls); }
  std::unique_ptr<TlsSession> drop_tls() { return std::move(tls_); }

 private:
  int fd_;
  SocketWait& wait_;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace velloran::tds
