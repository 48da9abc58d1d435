// A scripted PostgreSQL server on a loopback address: it answers a request
// for TLS (yes, no, or yes and then a broken handshake), asks for the
// password in clear text and takes or refuses it, and answers the session's
// commands with an empty success, or its first query with the start of a
// COPY, as a hostile server might. It serves the client's connections one
// after the other and records each. Only enough of the protocol for libpq's
// login and a statement without rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velloran::testing::postgres {

struct Script {
  enum class Tls {
    refuse,          // answers a request for TLS with "N"
    offer,           // "S", with a certificate of the shared test authority
    offer_and_fail,  // "S", then closes the connection in the handshake
  };
  Tls tls = Tls::refuse;
  bool accept_password = true;  // else "password authentication failed"
  // The answer to the session's first simple query (its time limit).
  enum class FirstQuery { complete, copy_in, copy_out };
  FirstQuery first_query = FirstQuery::complete;
};

struct Connection {
  bool tls_requested = false;
  bool tls = false;                            // the handshake completed
  std::map<std::string, std::string> startup;  // the startup message's parameters
  std::optional<std::string> password;         // as the client sent it
  bool logged_in = false;
};

class Peer {
 public:
  // Listens at `address` and `port` (0: one the system chooses).
  explicit Peer(Script script, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every connection so far; stops the peer once the one it serves ends.
  const std::vector<Connection>& connections();

 private:
  void serve();
  void serve_one(int fd);
  void stop();

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace velloran::testing::postgres
