// sql_query through the headless driver: argument decoding, the order of
// the steps, secrets read from the vault and removed from the reply.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "sql/sql_test_support.hpp"
#include "support/driver_process.hpp"

namespace velloran {
namespace {

using testing::DriverProcess;

// Reads a JSON text written by the test into a Json value, for comparing with the driver's
// replies.
Json args_of(std::string_view text) { return parse_json(text).value().value; }

// Each test gets a fresh fixture, so it also gets its own driver process started with
// --store=memory. Secrets stored by one test are not seen by the next.
class SqlQueryCommand : public ::testing::Test {
 protected:
  // Takes an already built Json, where a member can appear only once. call_text sends raw text for
  // cases that need duplicate members or exact number spellings.
  Json call(const Json& args) { return driver_.call("sql_query", args); }
  // Sends the arguments as written (a repeated member stays repeated).
  Json call_text(std::string_view args) {
    // Ids raw-1, raw-2 and so on set each raw call apart, so the loop below can pick out its own
    // reply among other lines.
    const std::string id = "raw-" + std::to_string(++raw_calls_);
    std::string text(args);
    // The driver reads one request per line, so a newline left in would split the request. The raw
    // strings break only between JSON tokens, where a space is just as valid.
    std::replace(text.begin(), text.end(), '\n', ' ');  // one call per line
    // The args text is spliced in unparsed, so duplicate members and spellings like 1000.0 reach
    // the driver exactly as written.
    driver_.send_line(R"({"id":")" + id + R"(","command":"sql_query","args":)" + text + "}");
    // Lines whose id differs, or that carry no id, are skipped until this call's reply arrives.
    for (;;) {
      auto line = driver_.next();
      // No further line means the driver's output ended. The empty Json then makes the caller's
      // checks fail instead of waiting forever.
      if (!line) return Json();
      if (line->contains("id") && (*line)["id"] == id) return *line;
    }
  }
  // The key has the form conn:<connection id>:<secret name>, which is the form later sql_query
  // calls look up through connectionId and secretKeys.
  void store(const std::string& key, const std::string& value) {
    const Json r = driver_.call("set_secret", Json{{"key", key}, {"value", value}});
    // An ASSERT here returns only from this helper. The calling test carries on, and its later
    // checks fail.
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }

  DriverProcess driver_{{"--store=memory"}};
  // Counter behind the raw-N ids; it starts at 0 in each test because each test has its own
  // fixture.
  int raw_calls_ = 0;
};

// Each case expects either a one-row result or the exact decoding error. The accepted cases show
// that request may also be a positional array, and that a negative maxRows, a limits array with
// nulls and an unknown member other all pass.
TEST_F(SqlQueryCommand, DecodesTheRequestOrRejectsTheCall) {
  struct Case {
    std::string args;
    std::string error;  // empty: the call runs
  };
  // Every rejection of the request member starts with this text, then gives the member's full path
  // and the reason.
  const std::string prefix = "invalid args `request` for command `sql_query`: ";
  // The rejected cases cover 1000.0 refused although its value is whole, an integer too large for
  // the timeout, types checked member by member, duplicate and missing fields, a required
  // secretKeys, and a connectionId that must be a string.
  const std::vector<Case> cases = {
      {R"({"secretKeys": [], "request": ["sqlite", "SELECT 1 AS x", {}, {"file": ":memory:"}, null, 5]})", ""},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1", "config": {"file": ":memory:"},
           "maxRows": -5, "limits": [null, 2048], "statementTimeoutMs": null, "other": 1}})",
       ""},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1", "maxRows": 1000.0}})",
       prefix + "`request.maxRows`: invalid type: floating point `1000.0`, expected a whole number"},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1",
           "limits": {"statementTimeoutMs": 9223372036854775808}}})",
       prefix + "`request.limits.statementTimeoutMs`: invalid value: integer `9223372036854775808`, expected a whole "
                "number"},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1", "config": {"port": 5432}}})",
       prefix + "`request.config.port`: invalid type: integer `5432`, expected a string"},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1", "params": null}})",
       prefix + "`request.params`: invalid type: null, expected an object"},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1", "limits": "x"}})",
       prefix + "`request.limits`: invalid type: string \"x\", expected an object or a list"},
      {R"({"secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1", "maxRows": 1, "maxRows": 2}})",
       prefix + "duplicate field `request.maxRows`"},
      {R"({"secretKeys": [], "request": {"statement": "SELECT 1"}})", prefix + "missing field `request.driver`"},
      {R"({"request": {"driver": "sqlite", "statement": "SELECT 1"}})",
       "invalid args `secretKeys` for command `sql_query`: command sql_query missing required key secretKeys"},
      {R"({"connectionId": 5, "secretKeys": [], "request": {}})",
       "invalid args `connectionId` for command `sql_query`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json reply = call_text(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.contains("ok")) << reply.dump();
      // Both accepted statements select one row, so a rowCount of 1 shows the statement really
      // ran.
      EXPECT_EQ(reply["ok"]["rowCount"], 1);
    } else {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
}

// The driver name " SQLite " is trimmed and its case ignored, and :a is bound from params. The
// type reported for b is INTEGER although the second row's b is the text 'x'.
TEST_F(SqlQueryCommand, RepliesWithTheResultRecord) {
  const Json reply = call_text(R"({"secretKeys": [], "request": {"driver": " SQLite ", "statement":
      "SELECT :a AS b, 2 AS a UNION ALL SELECT 'x', 3", "params": {"a": 1}, "config": {"file": ":memory:"}}})");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  Json ok = reply["ok"];
  // The duration changes from run to run, so it is checked only as an unsigned integer and removed
  // before the rest is compared.
  EXPECT_TRUE(ok["durationMs"].is_number_unsigned());
  ok.erase("durationMs");
  EXPECT_EQ(ok, args_of(R"({"rows": [{"a": 2, "b": 1}, {"a": 3, "b": "x"}], "rowCount": 2, "truncated": false,
                            "columns": [{"name": "b", "type": "INTEGER"}, {"name": "a", "type": "INTEGER"}]})"));
}

// The order of validation is connection id, then secrets, then driver. That is why the oracle
// driver is never reported while the id is bad.
TEST_F(SqlQueryCommand, ReadsTheSecretsFirst) {
  // The connection id is checked before the driver.
  EXPECT_EQ(call_text(R"({"connectionId": "bad id", "secretKeys": ["password"], "request": {"driver": "oracle",
                     "statement": "SELECT 1"}})")["error"],
            args_of(R"({"kind": "config", "message":
                        "Invalid connection id \"bad id\": expected conn- followed by 1 to 64 of A-Z a-z 0-9 _ -."})"));
  // Once a secret is asked for, an id is required; a missing one is shown as the empty string.
  EXPECT_EQ(
      call_text(R"({"secretKeys": ["password"], "request": {"driver": "sqlite", "statement": "SELECT 1"}})")["error"],
      args_of(R"({"kind": "config", "message":
                        "Invalid connection id \"\": expected conn- followed by 1 to 64 of A-Z a-z 0-9 _ -."})"));
  // The secret name " dsn " is trimmed before lookup, and the error names the connection and the
  // trimmed name. Nothing was stored in this test's fresh driver.
  EXPECT_EQ(call_text(R"({"connectionId": "conn-a", "secretKeys": [" dsn "], "request": {"driver": "sqlite",
                     "statement": "SELECT 1"}})")["error"],
            args_of(R"({"kind": "config", "message": "Connection \"conn-a\" is missing the secret \"dsn\"."})"));
  // Without secrets the id is not looked at.
  EXPECT_TRUE(
      call_text(R"({"connectionId": null, "secretKeys": [], "request": {"driver": "sqlite", "statement": "SELECT 1",
                       "config": {"file": ":memory:"}}})")
          .contains("ok"));
  // With no secrets to read, the driver check is reached. The long form postgresql is refused;
  // only the four names listed in the message are accepted.
  EXPECT_EQ(call_text(R"({"secretKeys": [], "request": {"driver": "postgresql", "statement": "SELECT 1"}})")["error"]
                                                                                                            ["message"],
            "The Corvek Velloran desktop host cannot execute the SQL driver \"postgresql\": expected one of postgres, "
            "mysql, mssql, sqlite.");
}

// A value read from the vault becomes [redacted] wherever it shows up: as a whole cell, inside
// JSON text the statement builds, and inside an error naming a table.
TEST_F(SqlQueryCommand, RedactsTheStoredSecrets) {
  // Stored under conn:conn-lite:token, so connectionId conn-lite with secretKeys token finds it.
  store("conn:conn-lite:token", "fake-token-value-42");
  const Json ok = call_text(R"({"connectionId": "conn-lite", "secretKeys": ["token"], "request": {"driver": "sqlite",
      "statement": "SELECT :t AS v, json_object('k', :t) AS j", "params": {"t": "fake-token-value-42"},
      "config": {"file": ":memory:"}}})");
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["rows"], args_of(R"([{"j": "{\"k\":\"[redacted]\"}", "v": "[redacted]"}])"));
  const Json error = call_text(R"({"connectionId": "conn-lite", "secretKeys": ["token"], "request": {"driver": "sqlite",
      "statement": "SELECT * FROM \"fake-token-value-42\"", "config": {"file": ":memory:"}}})");
  // SQLite's error quotes the table name, which is the stored token, so the message is redacted as
  // well.
  EXPECT_EQ(error["error"], args_of(R"({"kind": "unknown", "message":
                                       "Could not run the statement (unknown): no such table: [redacted]"})"));
}

// Needs the PostgreSQL test server. The dsn is built from its environment settings and stored as
// the connection's dsn secret.
TEST_F(SqlQueryCommand, ConnectsWithAStoredConnectionString) {
  auto pg = testing::postgres_server();
  if (!pg) GTEST_SKIP() << "PostgreSQL test server not configured: run under tools/dev/with-services.sh";
  const std::string dsn = "postgresql://" + pg->user + ":" + pg->password + "@" + pg->host + ":" + pg->port + "/" +
                          pg->database;
  store("conn:conn-pg:dsn", dsn);
  // The connection string wins over the settings; it is a secret, so it
  // does not come back.
  Json args = args_of(R"({"connectionId": "conn-pg", "secretKeys": ["dsn"], "request": {"driver": "postgres",
      "statement": "SELECT current_user AS u, :dsn AS s", "config": {"host": " ", "port": "x"}}})");
  // Assigned through Json, which escapes whatever characters the dsn holds; splicing it into the
  // raw text above would not.
  args["request"]["params"]["dsn"] = dsn;
  const Json reply = call(args);
  // Checked on the whole reply, error branch included, so the password showing up anywhere fails
  // the test before the success checks run.
  ASSERT_EQ(reply.dump().find(pg->password), std::string::npos) << "the reply shows the stored password";
  ASSERT_TRUE(reply.contains("ok")) << reply["error"].dump();
  // The config's host " " and port "x" could not be used. The query still succeeds because the
  // stored dsn is taken instead, and current_user is the dsn's user.
  EXPECT_EQ(reply["ok"]["rows"], Json::array({Json{{"s", "[redacted]"}, {"u", pg->user}}}));
  // The types are the ones PostgreSQL reports: NAME for current_user and TEXT for the bound
  // parameter.
  EXPECT_EQ(reply["ok"]["columns"], args_of(R"([{"name": "u", "type": "NAME"}, {"name": "s", "type": "TEXT"}])"));
}

// The recursive count never finishes by itself, so only the 1000 ms statement timer can end the
// call, with an error of kind timeout.
TEST_F(SqlQueryCommand, RepliesAtOnceWhenTheTimerFires) {
  const Json reply = call_text(R"({"secretKeys": [], "request": {"driver": "sqlite", "statement":
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n",
      "config": {"file": ":memory:"}, "limits": {"statementTimeoutMs": 1000}}})");
  EXPECT_EQ(reply["error"], args_of(R"({"kind": "timeout", "message":
      "The statement did not complete within the effective statementTimeoutMs of 1000 ms and was aborted."})"));
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Verifying TLS modes without roots of the connection's own trust the ones
// OpenSSL uses (here the test's authority, through SSL_CERT_FILE).
TEST(SqlQueryTls, VerifyingModesTrustTheSystemRoots) {
  auto pg = testing::postgres_server();
  auto my = testing::mysql_server();
  // Both servers are queried, so the test skips unless both are configured.
  if (!pg || !my) GTEST_SKIP() << "SQL test servers not configured: run under tools/dev/with-services.sh";
  // The driver inherits the variable (set before any thread of this test runs).
  setenv("SSL_CERT_FILE", testing::test_ca_file().c_str(), 1);
  // Started after SSL_CERT_FILE is set, so the child process inherits it. The connections carry no
  // authority of their own, so verify-ca can succeed only through the roots that variable names.
  DriverProcess driver({"--store=memory"});
  // Stores the server's password under conn-<engine> and runs the statement with the server's
  // settings plus sslMode verify-ca. The password travels only as a secret.
  auto query = [&](const std::string& engine, const testing::DbServer& server, const std::string& statement) {
    const std::string id = "conn-" + engine;
    EXPECT_TRUE(driver.call("set_secret", Json{{"key", "conn:" + id + ":password"}, {"value", server.password}})
                    .contains("ok"));
    Json config = Json::object();
    for (const auto& [k, v] : server.settings()) config[k] = v;
    config["sslMode"] = "verify-ca";
    return driver.call("sql_query",
                       Json{{"connectionId", id},
                            {"secretKeys", Json::array({"password"})},
                            {"request", Json{{"driver", engine}, {"statement", statement}, {"config", config}}}});
  };
  // pg_stat_ssl reports on this very backend's connection, so ssl true shows the session is
  // encrypted.
  const Json pg_reply = query("postgres", *pg, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(pg_reply.contains("ok")) << pg_reply["error"].dump();
  EXPECT_EQ(pg_reply["ok"]["rows"], Json::array({Json{{"ssl", true}}}));
  // A non-empty Ssl_cipher session status means the session uses TLS. The comparison yields the
  // number 1, which is why 1 is expected rather than true.
  const Json my_reply = query("mysql", *my,
                              "SELECT VARIABLE_VALUE <> '' AS tls FROM information_schema.SESSION_STATUS "
                              "WHERE VARIABLE_NAME = 'Ssl_cipher'");
  ASSERT_TRUE(my_reply.contains("ok")) << my_reply["error"].dump();
  EXPECT_EQ(my_reply["ok"]["rows"], Json::array({Json{{"tls", 1}}}));
}

}  // namespace
}  // namespace velloran
