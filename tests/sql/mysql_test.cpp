#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "sql/mysql/mysql_auth_methods.hpp"
#include "sql/mysql/mysql_query.hpp"
#include "sql/mysql_peer.hpp"
#include "sql/sql_test_support.hpp"
#include "support/driver_process.hpp"
#include "support/printers.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

using testing::column_types;
using testing::DbServer;
using testing::sql_request;
namespace mysql = testing::mysql;

#define REQUIRE_MYSQL(var) VELLORAN_REQUIRE_SERVER(var, testing::mysql_server, "MariaDB")

std::expected<SqlResult, CommandError> my_query(const DbServer& my, std::string statement,
                                                std::string_view params = "{}") {
  return execute_sql_request(my.secrets(), sql_request("mysql", std::move(statement), my.settings(), params));
}

class MysqlTable : public ::testing::Test {
 protected:
  void SetUp() override {
    found_ = testing::mysql_server();
    if (!found_) GTEST_SKIP() << "MariaDB test server not configured: run under tools/dev/with-services.sh";
    table_ = testing::unique_name("t");
  }
  void TearDown() override {
    if (found_) testing::run_setup("mysql", found_->settings(), found_->secrets(), {"DROP TABLE IF EXISTS " + table_});
  }
  const DbServer& my() const { return *found_; }
  void setup(std::initializer_list<std::string> statements) {
    testing::run_setup("mysql", my().settings(), my().secrets(), statements);
  }

  std::optional<DbServer> found_;
  std::string table_;
};

TEST_F(MysqlTable, DecodesEachColumnType) {
  setup({"CREATE TABLE " + table_ +
             " (ti TINYINT, tb TINYINT(1), si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT, ubi BIGINT UNSIGNED, "
             "ui INT UNSIGNED, f FLOAT, d DOUBLE, dec1 DECIMAL(10,2), dec2 DECIMAL(30,10), c CHAR(4), vc VARCHAR(10), "
             "vcbin VARCHAR(10) COLLATE utf8mb4_bin, tx TEXT, e ENUM('a','b'), st SET('x','y'), bn BINARY(3), "
             "vb VARBINARY(10), vbj VARBINARY(10), bl BLOB, j JSON, dt DATETIME(6), ts TIMESTAMP(3) NULL, da DATE, "
             "zd DATE, tm TIME(6), tmbig TIME, yr YEAR, bt BIT(8), g POINT, nul INT)",
         "INSERT INTO " + table_ +
             " VALUES (-5, 1, -300, 70000, -2, -9223372036854775808, 18446744073709551615, 4294967295, 0.1, 2.5, "
             "12.50, 0.0000000100, 'ab', 'v', 'Bin', 'long text', 'b', 'x,y', 'ab', 0x00ff, '[1,2]', 'blob', "
             "'{\"k\": [1, true]}', '2024-05-01 10:00:00.250000', '2024-05-01 10:00:00.500', '2024-05-01', "
             "'0000-00-00', '12:00:00.000001', '30:00:00', 2024, b'00000101', POINT(1, 1), NULL)"});
  auto r = my_query(my(), "SELECT * FROM " + table_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0),
            R"({"bi":-9223372036854775808,"bl":"YmxvYg==","bn":"YWIA","bt":5,"c":"ab","d":2.5,"da":"2024-05-01",)"
            R"("dec1":"12.50","dec2":"1.00E-8","dt":"2024-05-01T10:00:00.250+00:00","e":"b","f":0.10000000149011612,)"
            R"("g":null,"i":-2,"j":{"k":[1,true]},"mi":70000,"nul":null,"si":-300,"st":null,"tb":1,"ti":-5,)"
            R"("tm":"12:00:00.000001","tmbig":null,"ts":"2024-05-01T10:00:00.500+00:00","tx":"long text",)"
            R"("ubi":18446744073709551615,"ui":4294967295,"vb":"AP8=","vbj":[1,2],"vc":"v","vcbin":"Bin",)"
            R"("yr":2024,"zd":null})");
  EXPECT_EQ(column_types(*r), (std::vector<std::string>{"ti:TINYINT",
                                                        "tb:BOOLEAN",
                                                        "si:SMALLINT",
                                                        "mi:MEDIUMINT",
                                                        "i:INT",
                                                        "bi:BIGINT",
                                                        "ubi:BIGINT UNSIGNED",
                                                        "ui:INT UNSIGNED",
                                                        "f:FLOAT",
                                                        "d:DOUBLE",
                                                        "dec1:DECIMAL",
                                                        "dec2:DECIMAL",
                                                        "c:CHAR",
                                                        "vc:VARCHAR",
                                                        "vcbin:VARCHAR",
                                                        "tx:TEXT",
                                                        "e:ENUM",
                                                        "st:SET",
                                                        "bn:BINARY",
                                                        "vb:VARBINARY",
                                                        "vbj:VARBINARY",
                                                        "bl:BLOB",
                                                        "j:JSON",
                                                        "dt:DATETIME",
                                                        "ts:TIMESTAMP",
                                                        "da:DATE",
                                                        "zd:DATE",
                                                        "tm:TIME",
                                                        "tmbig:TIME",
                                                        "yr:YEAR",
                                                        "bt:BIT",
                                                        "g:GEOMETRY",
                                                        "nul:INT"}));
}

TEST_F(MysqlTable, ReadsLongValuesWhole) {
  setup({"CREATE TABLE " + table_ + " (id INT, body LONGTEXT, bin LONGBLOB)",
         "INSERT INTO " + table_ + " VALUES (1, REPEAT('x', 100000), REPEAT('y', 3000)), (2, 'short', 'z')"});
  auto r = my_query(my(), "SELECT id, body, bin FROM " + table_ + " ORDER BY id");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->row_count, 2u);
  EXPECT_EQ(testing::row(*r, 0)["body"].get<std::string>(), std::string(100000, 'x'));
  EXPECT_EQ(testing::row(*r, 0)["bin"].get<std::string>().size(), 4000u);  // base64 of 3000 bytes
  EXPECT_EQ(testing::row(*r, 1)["body"], "short");
  EXPECT_EQ(testing::row(*r, 1)["bin"], "eg==");
}

// The result sets of a statement are one stream of rows, under the same
// limits, and a failure in any of them fails the call: a procedure that
// signals an error or hits a duplicate key after its first rows fails, and
// the rows of its second result set follow those of its first.
TEST_F(MysqlTable, ReadsEveryResultSetOfAStatementAndFailsOnALaterError) {
  const std::string p = table_ + "_p";
  setup({"CREATE TABLE " + table_ + " (id INT PRIMARY KEY)", "INSERT INTO " + table_ + " VALUES (1)",
         "CREATE PROCEDURE " + p + "_signal() BEGIN SELECT 1 AS a; " +
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom after rows'; END",
         "CREATE PROCEDURE " + p + "_duplicate() BEGIN SELECT 1 AS a; INSERT INTO " + table_ + " VALUES (1); END",
         "CREATE PROCEDURE " + p + "_two() BEGIN SELECT 1 AS a; SELECT 'x' AS b, 2 AS c; SELECT 3 AS d; END"});
  struct Case {
    std::string statement;
    std::int64_t max_rows;
    std::string outcome;  // the rows, or the failure's message
  };
  const std::vector<Case> cases = {
      {"CALL " + p + "_signal()", 1000, "Could not run the statement (unknown): boom after rows"},
      {"CALL " + p + "_duplicate()", 1000,
       "Could not run the statement (unknown): Duplicate entry '1' for key 'PRIMARY'"},
      {"CALL " + p + "_two()", 1000, R"([{"a":1},{"b":"x","c":2},{"d":3}])"},
      {"CALL " + p + "_two()", 2, R"([{"a":1},{"b":"x","c":2}] truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    SqlRequestDto req = sql_request("mysql", c.statement, my().settings());
    req.max_rows = c.max_rows;
    auto r = execute_sql_request(my().secrets(), req);
    EXPECT_EQ(r ? testing::rows_text(*r) + (r->truncated ? " truncated" : "") : r.error().message, c.outcome);
    if (r) {
      EXPECT_EQ(column_types(*r), (std::vector<std::string>{"a:INT"}));
    }
  }
  setup({"DROP PROCEDURE " + p + "_signal", "DROP PROCEDURE " + p + "_duplicate", "DROP PROCEDURE " + p + "_two"});
}

TEST(MysqlQuery, BindsValuesAndRunsDespiteTheRefusedTimeLimit) {
  REQUIRE_MYSQL(my);
  // MariaDB refuses max_execution_time; the statement runs all the same.
  auto r = my_query(my, "SELECT :i AS i, :f AS f, :t AS t, :s AS s, :n AS n, :i + 1 AS j, @@time_zone AS tz",
                    R"({"i": 41, "f": 0.5, "t": true, "s": "x'); DROP TABLE y; --", "n": null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"f":0.5,"i":41,"j":42,"n":null,"s":"x'); DROP TABLE y; --","t":1,"tz":"+00:00"})");
}

TEST(MysqlQuery, HonoursEachTlsModeWithAndWithoutTlsOnTheServer) {
  REQUIRE_MYSQL(my);
  const auto plain_found = testing::mysql_plain_server();
  if (!plain_found) GTEST_SKIP() << "MariaDB test server without TLS not configured";
  const DbServer& plain = *plain_found;
  const std::string probe =
      "SELECT VARIABLE_VALUE AS cipher FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'Ssl_cipher'";
  auto with_url = [&](const DbServer& server, std::string host, std::string query) {
    const std::string url = "mysql://" + server.user + ":" + server.password + "@" + host + ":" + server.port + "/" +
                            server.database + "?" + query;
    return execute_sql_request({{"url", url}}, sql_request("mysql", probe, {}));
  };
  auto tls_of = [](const std::expected<SqlResult, CommandError>& r) -> std::string {
    if (!r) return fmt::format("{}: {}", error_kind_name(r.error().kind), r.error().message);
    return testing::row(*r, 0)["cipher"].get<std::string>().empty() ? "plain" : "tls";
  };
  const std::string ca = "&ssl-ca=" + testing::test_ca_file();
  const std::string refused =
      "tls: Could not connect to the database (tls): TLS is required by the sslMode, but the server does not offer it";
  struct Case {
    std::string host, query, with_tls, without_tls;
  };
  const Case cases[] = {
      {my.host, "ssl-mode=disabled", "plain", "plain"},
      {my.host, "ssl-mode=preferred", "tls", "plain"},
      {my.host, "ssl-mode=required", "tls", refused},
      {my.host, "ssl-mode=verify_ca" + ca, "tls", refused},
      {"localhost", "ssl-mode=verify_identity" + ca, "tls", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(tls_of(with_url(my, c.host, c.query)), c.with_tls);
    EXPECT_EQ(tls_of(with_url(plain, c.host, c.query)), c.without_tls);
  }

  // The verifying modes check the certificate of a server that has TLS.
  auto wrong_host = with_url(my, my.host, "ssl-mode=verify_identity" + ca);
  ASSERT_FALSE(wrong_host);
  EXPECT_EQ(wrong_host.error().kind, ErrorKind::tls) << wrong_host.error().message;
  auto untrusted = with_url(my, "localhost", "ssl-mode=verify_ca&ssl-ca=/etc/ssl/certs/ca-certificates.crt");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::tls) << untrusted.error().message;

  for (const DbServer* server : {&my, &plain}) {
    SqlSettings settings = server->settings();
    settings["sslMode"] = " Require ";
    EXPECT_EQ(tls_of(execute_sql_request(server->secrets(), sql_request("mysql", probe, settings))),
              server == &my ? "tls" : refused);
  }
}

TEST(MysqlQuery, AModeThatRequiresTlsSendsNoLoginToAServerWithoutIt) {
  for (const char* mode : {"required", "verify_ca", "verify_identity"}) {
    SCOPED_TRACE(mode);
    mysql::Peer peer({});
    const std::string url = fmt::format(
        "mysql://login-name-probe:login-password-probe@localhost:{}/probe-db?ssl-mode={}", peer.port(), mode);
    auto r = execute_sql_request({{"url", url}}, sql_request("mysql", "SELECT 1", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().message;
    EXPECT_EQ(peer.record().first_packet, "") << "the client answered the greeting in the clear";
  }
}

SqlSettings peer_settings(const mysql::Peer& peer, std::string_view mode) {
  return {{"host", "127.0.0.1"}, {"port", peer.port()}, {"user", "reader"}, {"sslMode", std::string(mode)}};
}
const ConnectionSecrets kPeerPassword{{"password", "peer-password-1234"}};

// A server may not make the client send a local file: the login does not
// offer LOCAL INFILE, and a request for a file, in answer to the session's
// own statements or to the statement itself, gets no byte of it and fails
// the call.
TEST(MysqlQuery, AServerThatAsksForALocalFileGetsNoByteOfIt) {
  testing::TempDir dir;
  const auto file = dir / "private.txt";
  testing::write_file(file, "private-file-content");
  struct Case {
    int at;
    std::string action;
  };
  // The session's time zone, its time limit, the statement.
  for (const Case& c : {Case{0, "connect to the database (connect)"}, Case{1, "run the statement (unknown)"},
                        Case{2, "run the statement (unknown)"}}) {
    SCOPED_TRACE(c.at);
    mysql::Script script;
    script.file_request_at = c.at;
    script.file = file.string();
    mysql::Peer peer(script);
    auto r = execute_sql_request(kPeerPassword, sql_request("mysql", "DO 1", peer_settings(peer, "disable")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not " + c.action + ": " + std::string(kMysqlLocalFileRefused));
    const mysql::Record& record = peer.record();
    EXPECT_EQ(record.login_capabilities & 0x80, 0u) << "the login offers LOCAL INFILE";
    ASSERT_TRUE(record.file_answer);
    EXPECT_EQ(*record.file_answer, "");
  }
}

// The methods that send the password as it is (mysql_clear_password, and
// dialog as MariaDB's PAM uses it) run only over TLS: without it they are
// refused before the password goes out, whether the server switches to one
// or its greeting names one; over TLS they log in.
TEST(MysqlQuery, APasswordAsItIsGoesOnlyOverTls) {
  struct Case {
    std::string_view name;
    bool tls;
    std::string mode;
    std::string greeting = "mysql_native_password";
    std::optional<std::string> switch_to;
    std::string switch_data;
  };
  const std::string question("\x04Password: ");
  const std::vector<Case> cases = {
      {"clear text, switched", false, "disable", "mysql_native_password", "mysql_clear_password", ""},
      {"clear text, preferred TLS", false, "prefer", "mysql_native_password", "mysql_clear_password", ""},
      {"clear text, greeted", false, "disable", "mysql_clear_password", std::nullopt, ""},
      {"dialog, switched", false, "prefer", "mysql_native_password", "dialog", question},
      {"dialog, greeted", false, "disable", "dialog", std::nullopt, question},
      {"clear text over TLS, switched", true, "prefer", "mysql_native_password", "mysql_clear_password", ""},
      {"clear text over TLS, required", true, "require", "mysql_native_password", "mysql_clear_password", ""},
      {"clear text over TLS, greeted", true, "prefer", "mysql_clear_password", std::nullopt, ""},
      {"dialog over TLS", true, "require", "mysql_native_password", "dialog", question},
  };
  const std::string sent = std::string(kPeerPassword.at("password")) + '\0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mysql::Script script;
    script.offer_tls = c.tls;
    script.greeting_method = c.greeting;
    script.switch_to = c.switch_to;
    script.switch_data = c.switch_data;
    mysql::Peer peer(script);
    auto r = execute_sql_request(kPeerPassword, sql_request("mysql", "DO 1", peer_settings(peer, c.mode)));
    const mysql::Record& record = peer.record();
    const std::string answer = record.switch_answer.value_or(record.login_answer);
    if (c.tls) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(record.tls);
      EXPECT_EQ(answer, sent);
      continue;
    }
    ASSERT_FALSE(r) << "logged in without TLS";
    const std::string method = c.switch_to.value_or(c.greeting);
    EXPECT_EQ(r.error(), (CommandError{ErrorKind::tls, "Could not connect to the database (tls): " +
                                                           mysql_password_needs_tls(method)}));
    EXPECT_EQ(answer.find(kPeerPassword.at("password")), std::string::npos) << "the password went out in the clear";
    EXPECT_FALSE(record.logged_in);
  }
}

// The methods that the client library loads as plugins are loaded once,
// before the first connection: many calls that start at once on a fresh
// process, for an account whose method is one, all log in (without TLS, so
// that no handshake spreads them out).
TEST(MysqlQuery, ManyFirstLoginsAtOnceByAPluginMethodAllSucceed) {
  VELLORAN_REQUIRE_SERVER(my, testing::mysql_ed25519_server, "MariaDB ed25519 account");
  testing::DriverProcess driver({"--store=memory"});
  ASSERT_TRUE(driver.call("set_secret", Json{{"key", "conn:conn-ed:password"}, {"value", my.password}}).contains("ok"));
  Json config = Json::object();
  for (const auto& [k, v] : my.settings()) config[k] = v;
  config["sslMode"] = "disable";
  const Json args{{"connectionId", "conn-ed"},
                  {"secretKeys", Json::array({"password"})},
                  {"request", Json{{"driver", "mysql"}, {"statement", "SELECT 1 AS x"}, {"config", config}}}};
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) driver.send(Json(i), "sql_query", args);
  int replies = 0;
  while (replies < kCalls) {
    auto line = driver.next();
    ASSERT_TRUE(line) << "the driver stopped answering";
    if (!line->contains("id")) continue;
    ++replies;
    ASSERT_TRUE(line->contains("ok")) << line->dump();
    EXPECT_EQ(line->at("ok").at("rows"), Json::array({Json{{"x", 1}}}));
  }
}

TEST_F(MysqlTable, LoadDataLocalInfileIsRefused) {
  testing::TempDir dir;
  const auto file = dir / "rows.txt";
  testing::write_file(file, "private-file-content\n");
  setup({"CREATE TABLE " + table_ + " (t TEXT)"});
  auto r = my_query(my(), fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {}", file.string(), table_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Could not run the statement (unknown): The used command is not allowed because the MariaDB server or "
            "client has disabled the local infile capability");
  auto rows = my_query(my(), "SELECT COUNT(*) AS n FROM " + table_);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->rows.at(0), R"({"n":0})");
}

// An error the server raises while the statement runs or its rows stream
// (here a KILL QUERY from another connection) keeps the server's own text,
// as the mariadb client prints it, and no rows come back.
TEST(MysqlQuery, AStatementKilledWhileItRunsOrStreamsFailsWithTheServersText) {
  REQUIRE_MYSQL(my);
  for (const char* statement : {"SELECT SLEEP(4) AS s", "SELECT seq, SLEEP(0.02) AS s FROM seq_1_to_400"}) {
    SCOPED_TRACE(statement);
    const std::string marker = testing::unique_name("killed");
    auto running = std::async(std::launch::async,
                              [&] { return my_query(my, fmt::format("{} /* {} */", statement, marker)); });
    // The lookup names the marker in two halves, so that it never finds itself.
    const std::string half = marker.substr(0, marker.size() / 2);
    const std::string lookup =
        fmt::format("SELECT ID AS id FROM information_schema.PROCESSLIST WHERE INFO LIKE CONCAT('%', '{}', '{}', '%')",
                    half, marker.substr(half.size()));
    std::optional<std::uint64_t> id;
    for (int i = 0; i < 300 && !id; ++i) {
      auto found = my_query(my, lookup);
      ASSERT_TRUE(found) << found.error().message;
      if (found->row_count > 0) {
        id = testing::row(*found, 0)["id"].get<std::uint64_t>();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(id) << "the statement never showed in the process list";
    testing::run_setup("mysql", my.settings(), my.secrets(), {fmt::format("KILL QUERY {}", *id)});
    const auto r = running.get();
    ASSERT_FALSE(r) << testing::rows_text(*r);
    EXPECT_EQ(r.error(), (CommandError{ErrorKind::unknown,
                                       "Could not run the statement (unknown): Query execution was interrupted"}));
  }
}

}  // namespace
}  // namespace velloran
