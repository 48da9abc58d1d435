/*
 * Finds the SQL test servers from VELLORAN_TEST_* environment variables, builds requests and runs
 * them through execute_sql_request. It also checks that the statement timer fires and that the
 * abandoned execution ends afterwards. SilentPort offers a loopback port that accepts connections
 * but never answers. Each finder gives nullopt when a needed variable is unset or empty, and the
 * tests then skip. The remaining helpers turn a SqlResult into the text and JSON that assertions
 * compare.
 */
#include "sql/sql_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "util/json.hpp"

namespace velloran::testing {
namespace {

// Reads VELLORAN_TEST_<prefix>_HOST, _PORT, _USER, _PASSWORD and _DB; prefix PG reads
// VELLORAN_TEST_PG_HOST, for example. An empty variable counts as unset, and one missing value
// makes the whole server absent.
std::optional<DbServer> server(std::string_view prefix) {
  auto var = [&](std::string_view name) -> std::optional<std::string> {
    const std::string key = fmt::format("VELLORAN_TEST_{}_{}", prefix, name);
    const char* v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  auto host = var("HOST");
  auto port = var("PORT");
  auto user = var("USER");
  auto password = var("PASSWORD");
  auto db = var("DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return DbServer{*host, *port, *user, *password, *db};
}

}  // namespace

SqlSettings DbServer::settings() const {
  return SqlSettings{{"host", host}, {"port", port}, {"user", user}, {"database", database}};
}
ConnectionSecrets DbServer::secrets() const { return ConnectionSecrets{{"password", password}}; }

std::optional<DbServer> postgres_server() { return server("PG"); }
std::optional<DbServer> mysql_server() { return server("MYSQL"); }
// Reuses every MYSQL setting but the port, which comes from VELLORAN_TEST_MYSQL_PLAIN_PORT.
// Without that variable there is no plain server, even when the main one is set.
std::optional<DbServer> mysql_plain_server() {
  auto plain = server("MYSQL");
  const char* port = std::getenv("VELLORAN_TEST_MYSQL_PLAIN_PORT");
  if (!plain || port == nullptr || *port == '\0') return std::nullopt;
  plain->port = port;
  return plain;
}

// Same host, port, password and database as the main MariaDB server, with only the user swapped
// for VELLORAN_TEST_MYSQL_ED25519_USER.
std::optional<DbServer> mysql_ed25519_server() {
  auto server = mysql_server();
  const char* user = std::getenv("VELLORAN_TEST_MYSQL_ED25519_USER");
  if (!server || user == nullptr || *user == '\0') return std::nullopt;
  server->user = user;
  return server;
}

// Gives the empty string when the variable is unset.
std::string test_ca_file() {
  const char* v = std::getenv("VELLORAN_TEST_SQL_CA");
  return v != nullptr ? v : "";
}

// The random part keeps names apart across processes running at once, and the counter within one
// process. Prefix t gives t_<at least 8 hex digits>_0, then _1 and so on.
std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("{}_{:08x}_{}", prefix, rd(), counter++);
}

SqlRequestDto sql_request(std::string driver, std::string statement, SqlSettings config, std::string_view params) {
  SqlRequestDto r;
  r.driver = std::move(driver);
  r.statement = std::move(statement);
  r.config = std::move(config);
  // params is parsed rather than spliced, so the default "{}" gives an empty parameter object.
  r.params = parse_json(params).value().value;
  return r;
}

void run_setup(const std::string& driver, const SqlSettings& config, const ConnectionSecrets& secrets,
               std::initializer_list<std::string> statements) {
  // Each statement runs as its own request, in the order given. The first failure ends the loop
  // through ASSERT_TRUE and names the statement.
  for (const std::string& s : statements) {
    auto r = execute_sql_request(secrets, sql_request(driver, s, config));
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
}

// Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
// If any step fails, port_ stays 0 and a test failure is recorded without aborting.
SilentPort::SilentPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The backlog of 16 lets the kernel complete handshakes that nobody accepts.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

// Forces the timer to 1000 ms and expects the exact timeout error within 2.5 s. It then polls
// every 10 ms, for up to 10 s, until running_sql_executions() is zero, and expects zero reached
// within 5 s.
void expect_timer_fires(const ConnectionSecrets& secrets, SqlRequestDto request) {
  request.statement_timeout_ms = 1000;
  const auto start = std::chrono::steady_clock::now();
  auto r = execute_sql_request(secrets, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorKind::timeout,
                                     "The statement did not complete within the effective statementTimeoutMs of "
                                     "1000 ms and was aborted."}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The abandoned step stops soon after, whatever the driver was waiting for
  // (the statements of these tests would run far longer by themselves; the
  // margin is for busy machines and sanitized builds).
  const auto replied = std::chrono::steady_clock::now();
  while (running_sql_executions() > 0 && std::chrono::steady_clock::now() - replied < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(running_sql_executions(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - replied, std::chrono::seconds(5));
}

// Waits up to wait for a pending connection and accepts it. It then reads and discards data until
// a read gives 0 or fails (the client closed) or a poll sees nothing for wait. Each poll gets the
// full wait, so a client that keeps sending can make the total longer.
bool SilentPort::client_closed_within(std::chrono::milliseconds wait) {
  const int timeout = static_cast<int>(wait.count());
  pollfd listening{fd_, POLLIN, 0};
  if (poll(&listening, 1, timeout) != 1) return false;
  const int client = accept(fd_, nullptr, nullptr);
  if (client < 0) return false;
  bool closed = false;
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, timeout) != 1) break;
    char buf[512];
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  close(client);
  return closed;
}

// Polls with a zero timeout: a readable listening socket means a connection is waiting in the
// backlog. One already taken by client_closed_within no longer counts.
bool SilentPort::was_reached() const {
  pollfd listening{fd_, POLLIN, 0};
  return poll(&listening, 1, 0) == 1;
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) close(fd_);
}

std::string reply_text(const SqlResult& result) { return write_reply(result); }

Json row(const SqlResult& result, std::size_t index) { return parse_json(result.rows.at(index)).value().value; }

// Each row is a JSON text, so wrapping the joined rows in brackets gives one array text.
std::string rows_text(const SqlResult& result) { return fmt::format("[{}]", result.rows.joined()); }

// A column i of type INTEGER gives "i:INTEGER"; the order follows result.columns.
std::vector<std::string> column_types(const SqlResult& result) {
  std::vector<std::string> out;
  for (const SqlColumn& c : result.columns) out.push_back(c.name + ":" + c.type);
  return out;
}

}  // namespace velloran::testing
