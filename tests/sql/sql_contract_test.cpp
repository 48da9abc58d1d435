// What every SQL engine does alike, one case for all of them: the limits
// stop reading, the timer ends a statement and a connection that hangs, the
// failures come in the same kinds, and stored secrets never come back. Where
// an engine words a failure its own way, its record below says how; type
// decoding and TLS are each engine's own cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sql/sql_engines.hpp"
#include "support/loopback.hpp"

namespace velloran {
namespace {

using testing::Scene;
using testing::SqlEngine;
using Message = ::testing::Matcher<const std::string&>;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct EngineRecord {
  std::string name;
  std::unique_ptr<SqlEngine> (*open)();
  std::string_view server;  // what to start when open() finds none
  // How the engine words its failures.
  Message syntax_error;
  std::string secret_error;  // the server's error that named a stored secret
  // The rows kept of three of about 100 000 bytes each under a budget of
  // 1 024 bytes: the first alone, over the budget.
  std::size_t rows_over_a_small_budget = 1;
  // Network engines only.
  Message nobody_listens = ::testing::_;
  Message unresolvable = ::testing::_;
  Message refused_login = ::testing::_;
  // A stored connection string to the host and port, and the message that
  // refuses a string the engine cannot read.
  std::string (*connection_string)(const std::string& host, const std::string& port) = nullptr;
  std::string_view invalid_connection_string = {};
  // Settings that go into the connection beyond host, port, database and user.
  std::vector<std::string> more_connection_settings = {};
};

void PrintTo(const EngineRecord& engine, std::ostream* out) { *out << engine.name; }

const EngineRecord kPostgres{
    .name = "postgres",
    .open = testing::postgres_engine,
    .server = "PostgreSQL",
    .syntax_error = Eq("Could not run the statement (unknown): syntax error at or near \"SELEC\""),
    .secret_error = "Could not run the statement (unknown): relation \"[redacted]\" does not exist",
    .nobody_listens = AllOf(StartsWith("Could not connect to the database (connect): "),
                            HasSubstr("Connection refused")),
    // The rest is the resolver's own words.
    .unresolvable = StartsWith("Could not connect to the database (dns): could not translate host name "
                               "\"no-such-host.invalid\" to address: "),
    .refused_login = AllOf(StartsWith("Could not connect to the database (connect): "),
                           HasSubstr("password authentication failed")),
    .connection_string = [](const std::string& host,
                            const std::string& port) { return "postgresql://app@" + host + ":" + port + "/sales"; },
    .invalid_connection_string = "The stored connection string is not a valid Postgres DSN.",
};
const EngineRecord kMysql{
    .name = "mysql",
    .open = testing::mysql_engine,
    .server = "MariaDB",
    .syntax_error = Eq("Could not run the statement (unknown): You have an error in your SQL syntax; check the manual "
                       "that corresponds to your MariaDB server version for the right syntax to use near 'SELEC 1' at "
                       "line 1"),
    .secret_error = "Could not run the statement (unknown): Unknown column '[redacted]' in 'SELECT'",
    .nobody_listens = StartsWith("Could not connect to the database (connect): Can't connect to server on '127.0.0.1'"),
    .unresolvable = Eq("Could not connect to the database (dns): Unknown server host 'no-such-host.invalid' (-2)"),
    .refused_login = StartsWith("Could not connect to the database (connect): Access denied for user "),
    .connection_string = [](const std::string& host,
                            const std::string& port) { return "mysql://app@" + host + ":" + port + "/sales"; },
    .invalid_connection_string = "The stored connection string is not a valid MySQL DSN.",
};
const EngineRecord kSqlite{
    .name = "sqlite",
    .open = testing::sqlite_engine,
    .server = "",
    .syntax_error = Eq("Could not run the statement (unknown): near \"SELEC\": syntax error"),
    .secret_error = "Could not run the statement (unknown): no such table: [redacted]",
};
const EngineRecord kMssql{
    .name = "mssql",
    .open = testing::mssql_engine,
    .server = "",
    .syntax_error = Eq("Could not run the statement (unknown): Incorrect syntax near 'SELEC'."),
    .secret_error = "Could not run the statement (unknown): Invalid object name '[redacted]'.",
    // The client lets a row go once it would hold more than twice the
    // budget, so it never holds one whole; a first row of that size is not
    // returned alone but refused.
    .rows_over_a_small_budget = 0,
    .nobody_listens = AllOf(StartsWith("Could not connect to SQL Server (connect): "), HasSubstr("Connection refused")),
    .unresolvable = Eq("Could not connect to SQL Server (dns): could not resolve to any address"),
    .refused_login = Eq("Could not connect to SQL Server (connect): Login failed for user 'app'."),
    .connection_string =
        [](const std::string& host, const std::string& port) {
          return "Server=" + host + "," + port + ";User Id=app;Password=pw";
        },
    .invalid_connection_string = "The stored connection string is not a valid SQL Server connection string.",
    .more_connection_settings = {"instance"},
};

class SqlEngineContract : public ::testing::TestWithParam<EngineRecord> {
 protected:
  void SetUp() override {
    engine_ = GetParam().open();
    if (!engine_) {
      GTEST_SKIP() << GetParam().server << " test server not configured: run under tools/dev/with-services.sh";
    }
  }
  void TearDown() override {
    if (engine_) engine_->check_after();
  }

  SqlEngine& engine() { return *engine_; }
  SqlRequestDto request(Scene scene) { return engine_->request(engine_->play(scene).at(0)); }
  std::expected<SqlResult, CommandError> run(const SqlRequestDto& request) {
    return execute_sql_request(engine_->secrets(), request);
  }

 private:
  std::unique_ptr<SqlEngine> engine_;
};

// The cases of the engines that connect to a server over the network.
class SqlNetworkContract : public SqlEngineContract {
 protected:
  // The settings with one of them changed.
  SqlRequestDto request_with(std::string key, std::string value) {
    SqlRequestDto r = engine().request(engine().play(Scene::three_rows).at(0));
    r.config[std::move(key)] = std::move(value);
    return r;
  }
};

TEST_P(SqlEngineContract, StopsAtMaxRows) {
  SqlRequestDto req = request(Scene::three_rows);
  req.max_rows = 3;
  auto exact = run(req);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(testing::rows_text(*exact), R"([{"x":1},{"x":2},{"x":3}])");
  EXPECT_EQ(exact->row_count, 3u);
  EXPECT_FALSE(exact->truncated);  // exactly maxRows: nothing was refused

  req.max_rows = 2;
  auto cut = run(req);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(testing::rows_text(*cut), R"([{"x":1},{"x":2}])");
  EXPECT_EQ(cut->row_count, 2u);
  EXPECT_TRUE(cut->truncated);
}

TEST_P(SqlEngineContract, ReadsNoFurtherThanTheLimitNeeds) {
  // Reading the whole result would outlast the timer.
  SqlRequestDto req = request(Scene::endless_rows);
  req.max_rows = 2;
  req.statement_timeout_ms = 20'000;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(testing::rows_text(*r), R"([{"x":1},{"x":2}])");
  EXPECT_TRUE(r->truncated);
}

TEST_P(SqlEngineContract, StopsAtMaxResultBytes) {
  // Rows of about 100 000 bytes each.
  const struct {
    std::int64_t budget;
    std::size_t rows;
  } cases[] = {
      {250'000, 2},  // two fit, the third is refused
      {1'024, GetParam().rows_over_a_small_budget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    SqlRequestDto req = request(Scene::wide_rows);
    req.max_result_bytes = c.budget;
    auto r = run(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->rows.size(), c.rows);
    EXPECT_EQ(r->row_count, c.rows);
    EXPECT_TRUE(r->truncated);
  }
}

TEST_P(SqlEngineContract, TheTimerEndsALongStatement) {
  testing::expect_timer_fires(engine().secrets(), request(Scene::long_statement));
}

TEST_P(SqlEngineContract, FailsWithTheServersWordsForABadStatement) {
  auto r = run(request(Scene::syntax_error));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::unknown);
  EXPECT_THAT(r.error().message, GetParam().syntax_error);
}

ConnectionSecrets with_shown_secrets(ConnectionSecrets secrets) {
  secrets["token"] = testing::kShownSecret;
  secrets["short"] = testing::kShortSecret;
  return secrets;
}

TEST_P(SqlEngineContract, RedactsASecretTheServerEchoesInAnError) {
  auto r = execute_sql_request(with_shown_secrets(engine().secrets()), request(Scene::secret_in_error));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::unknown);
  EXPECT_EQ(r.error().message, GetParam().secret_error);
}

TEST_P(SqlEngineContract, RedactsSecretsInRowsAndColumnNames) {
  auto r = execute_sql_request(with_shown_secrets(engine().secrets()), request(Scene::secret_in_rows));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), R"([{"[redacted]":"a [redacted] b","tiny":"tiny"}])");
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[0].name, "[redacted]");
  EXPECT_EQ(r->columns[1].name, "tiny");
}

TEST_P(SqlEngineContract, RepliesWithoutColumnsToAStatementWithoutRows) {
  for (const std::string& statement : engine().play(Scene::without_rows)) {
    SCOPED_TRACE(statement);
    auto r = run(engine().request(statement));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(testing::reply_text(*r).starts_with(R"({"rows":[],"rowCount":0,"truncated":false,"columns":[],)"))
        << testing::reply_text(*r);
  }
}

TEST_P(SqlNetworkContract, TheTimerEndsAConnectionThatNeverAnswers) {
  testing::SilentPort silent;
  testing::expect_timer_fires(engine().secrets(), request_with("port", silent.port()));
  // The abandoned step closes its connection without waiting any longer.
  EXPECT_TRUE(silent.client_closed_within(std::chrono::seconds(2)));
}

TEST_P(SqlNetworkContract, FailsToConnectWhereNobodyListens) {
  const testing::LoopbackSocket unused = testing::bind_loopback();
  const std::string port = std::to_string(unused.port);
  ::close(unused.fd);
  auto r = run(request_with("port", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::connect);
  EXPECT_THAT(r.error().message, GetParam().nobody_listens);
}

TEST_P(SqlNetworkContract, FailsToConnectToAHostThatDoesNotResolve) {
  auto r = run(request_with("host", "no-such-host.invalid"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::dns);
  EXPECT_THAT(r.error().message, GetParam().unresolvable);
}

TEST_P(SqlNetworkContract, FailsToConnectWhenTheLoginIsRefused) {
  ConnectionSecrets wrong = engine().secrets();
  wrong["password"] = "wrong-password-123";
  auto r = execute_sql_request(wrong, request(Scene::wrong_login));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::connect);
  EXPECT_THAT(r.error().message, GetParam().refused_login);
  EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("wrong-password-123")));
}

// A NUL byte would cut a text short on its way to the driver or the name
// resolver (a host "127.0.0.1\0.evil" reaching 127.0.0.1, a user
// "alice\0-cut" logging in as alice): the call is refused before anything
// connects.
TEST_P(SqlNetworkContract, RefusesANulByteBeforeConnecting) {
  testing::SilentPort silent;
  const std::string cut("\0-cut", 5);
  auto nul_in = [](std::string_view role) {
    return config_error("This SQL connection's " + std::string(role) +
                        " contains a NUL byte, which would cut it short.");
  };
  struct Case {
    std::string name;
    SqlSettings settings;
    ConnectionSecrets secrets;
    CommandError error;
  };
  const SqlSettings base{{"host", "127.0.0.1"}, {"port", silent.port()}, {"user", "app"}, {"database", "sales"}};
  auto with = [&](std::string key, std::string value) {
    SqlSettings s = base;
    s[std::move(key)] = std::move(value);
    return s;
  };
  std::vector<Case> cases = {
      {"host", with("host", "127.0.0.1" + cut), {}, nul_in("host")},
      {"port", with("port", silent.port() + cut), {}, nul_in("port")},
      {"database", with("database", "sales" + cut), {}, nul_in("database")},
      {"user setting", with("user", "app" + cut), {}, nul_in("user")},
      {"user secret", base, {{"user", "app" + cut}}, nul_in("user")},
      {"password", base, {{"password", "pw" + cut}}, nul_in("password")},
      {"connection string",
       base,
       {{"dsn", GetParam().connection_string("127.0.0.1" + cut, silent.port())}},
       config_error_text(GetParam().invalid_connection_string)},
  };
  for (const std::string& key : GetParam().more_connection_settings) {
    cases.push_back({key, with(key, "x" + cut), {}, nul_in(key)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlRequestDto r = engine().request("SELECT 1");
    r.config = c.settings;
    r.statement_timeout_ms = 1000;
    ConnectionSecrets secrets = engine().secrets();
    for (const auto& [k, v] : c.secrets) secrets[k] = v;
    auto result = execute_sql_request(secrets, r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(silent.was_reached());
}

std::string name_of(const ::testing::TestParamInfo<EngineRecord>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engines, SqlEngineContract, ::testing::Values(kPostgres, kMysql, kSqlite, kMssql), name_of);
INSTANTIATE_TEST_SUITE_P(Engines, SqlNetworkContract, ::testing::Values(kPostgres, kMysql, kMssql), name_of);

}  // namespace
}  // namespace velloran
