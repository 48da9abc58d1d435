// A scripted MySQL server on a loopback port, for one connection: it greets
// as MariaDB (offering TLS or not), takes the login (asking, if told, for
// another authentication method), and answers the session's commands, one of
// which it may answer with a request for a local file, as a hostile server
// would. It records what the client sent. Only enough of the protocol for
// the client's login and a statement without rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace velloran::testing {
class PeerStream;
}

namespace velloran::testing::mysql {

struct Script {
  bool offer_tls = false;  // with a certificate of the shared test authority
  // The method the greeting names.
  std::string greeting_method = "mysql_native_password";
  // Once the client has sent its login: switch it to this method, with this
  // data. Without it, a login by another method than the greeting's is
  // switched to the greeting's.
  std::optional<std::string> switch_to;
  std::string switch_data;
  // The command after the login (queries and statement executions, counted
  // from 0) that is answered with a request for this local file.
  std::optional<int> file_request_at;
  std::string file;
};

struct Record {
  // The client's first packet after the greeting (its login, or its request
  // for TLS); empty when it sent nothing.
  std::string first_packet;
  bool tls = false;  // the client switched to TLS
  std::uint32_t login_capabilities = 0;
  std::string login_method;                  // the method named in the client's login
  std::string login_answer;                  // its authentication answer there
  std::optional<std::string> switch_answer;  // the answer to the switch, if one came
  bool logged_in = false;                    // the peer accepted the login
  std::vector<std::string> commands;         // each command after the login, as sent
  // Everything the client sent after the request for a file, up to its end.
  std::optional<std::string> file_answer;
};

class Peer {
 public:
  explicit Peer(Script script);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string port() const { return std::to_string(socket_.port); }
  // What the client did; waits for the connection to end.
  const Record& record();

 private:
  void serve();
  void converse(PeerStream& wire);

  Script script_;
  LoopbackSocket socket_;
  Record record_;
  std::thread thread_;
};

}  // namespace velloran::testing::mysql
