// Reaching the test servers that tools/dev/with-services.sh starts, and
// running statements through the command's own steps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql_query.hpp"

namespace velloran::testing {

struct DbServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;

  SqlSettings settings() const;       // host, port, database, user
  ConnectionSecrets secrets() const;  // the password
};

std::optional<DbServer> postgres_server();
std::optional<DbServer> mysql_server();
// The same account on the second MariaDB server, which offers no TLS.
std::optional<DbServer> mysql_plain_server();
// An account of the first MariaDB server with the same password whose
// method is ed25519, a plugin the client library loads.
std::optional<DbServer> mysql_ed25519_server();
// The certificate of the authority that signed both servers' certificates.
std::string test_ca_file();

// A name no other test uses, for tables and types.
std::string unique_name(std::string_view prefix);

// A request of the given driver and statement; params a JSON object text.
SqlRequestDto sql_request(std::string driver, std::string statement, SqlSettings config,
                          std::string_view params = "{}");

// Runs statements that set a test up; fails the test when one fails.
void run_setup(const std::string& driver, const SqlSettings& config, const ConnectionSecrets& secrets,
               std::initializer_list<std::string> statements);

// Runs the request with statementTimeoutMs 1000 and expects the timer's
// error, in good time.
void expect_timer_fires(const ConnectionSecrets& secrets, SqlRequestDto request);

// A port on 127.0.0.1 that takes connections and never says a word: the
// kernel completes each handshake, nobody reads or writes.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string port() const { return std::to_string(port_); }
  // Takes the first waiting connection and tells whether its client closed
  // it within the time given.
  bool client_closed_within(std::chrono::milliseconds wait);
  // Whether a client has connected (and not been taken) so far.
  bool was_reached() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The reply as the page receives it.
std::string reply_text(const SqlResult& result);
// One row read back as JSON, and all rows as one JSON array text.
Json row(const SqlResult& result, std::size_t index);
std::string rows_text(const SqlResult& result);
// Each column as "name:type".
std::vector<std::string> column_types(const SqlResult& result);

}  // namespace velloran::testing

#define VELLORAN_REQUIRE_SERVER(var, finder, what)                                                            \
  auto var##_found = (finder)();                                                                              \
  if (!var##_found) GTEST_SKIP() << what " test server not configured: run under tools/dev/with-services.sh"; \
  const ::velloran::testing::DbServer& var = *var##_found
