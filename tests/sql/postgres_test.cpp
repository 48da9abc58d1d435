/*
 * Tests the PostgreSQL path of execute_sql_request in two ways. The tests guarded by
 * REQUIRE_POSTGRES run against the server that testing::postgres_server names, covering value
 * decoding into JSON rows, column type names, typed binding, session settings, redaction of secret
 * values, connection strings, TLS modes and the refusal of COPY. The tests built on postgres::Peer
 * run against the scripted server, covering a COPY answer to the session's time limit, no plain
 * fallback once TLS has been offered, and the connection's host winning over PGHOSTADDR.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sql/postgres/postgres_query.hpp"
#include "sql/postgres_peer.hpp"
#include "sql/sql_test_support.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

using testing::column_types;
using testing::DbServer;
using testing::sql_request;
namespace postgres = testing::postgres;

// Fills the shared server requirement with this database's server lookup and label.
#define REQUIRE_POSTGRES(var) VELLORAN_REQUIRE_SERVER(var, testing::postgres_server, "PostgreSQL")

// Runs one statement with the server's own secrets and settings. params is JSON text.
std::expected<SqlResult, CommandError> pg_query(const DbServer& pg, std::string statement,
                                                std::string_view params = "{}") {
  return execute_sql_request(pg.secrets(), sql_request("postgres", std::move(statement), pg.settings(), params));
}

// The expected row shows the decoding rules. Keys come out sorted, and float4 0.1 widens to
// 0.10000000149011612. Numeric values become strings with the server's scale ("12.5000"), and
// bytea becomes base64. timestamptz values are converted to UTC. NaN, infinity, arrays, intervals
// and timetz become null but keep their type names in column_types.
TEST(PostgresQuery, DecodesEachValueType) {
  REQUIRE_POSTGRES(pg);
  auto r =
      pg_query(pg,
               "SELECT 1 AS int4, 1::int8 AS int8, 2::int2 AS int2, 1.5::float4 AS f4, 0.1::float4 AS f4b, "
               "'NaN'::float8 AS nan, 2.5::float8 AS f8, true AS b, 'txt'::text AS t, 'ab'::char(4) AS bp, "
               "'v'::varchar AS vc, 'n'::name AS nm, 'lit' AS unk, '{\"a\": 1}'::jsonb AS jb, '[1, 2]'::json AS j, "
               "'2024-05-01 12:00:00+02'::timestamptz AS tz, '2024-05-01 10:00:00.25'::timestamp AS ts, "
               "'2024-05-01'::date AS d, '12:00:00.5'::time AS tm, '00:00:00.000001'::time AS tmu, "
               "12.50::numeric AS n1, 12::numeric AS n2, 0.00001::numeric AS n3, 0.0000001::numeric AS n4, "
               "1e16::numeric AS n5, -10000::numeric AS n6, 'NaN'::numeric AS nn, "
               "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid AS u, '\\x00ff'::bytea AS by, "
               "ARRAY[1, 2] AS arr, interval '1 day' AS iv, '12:00+01'::timetz AS ttz, 'infinity'::timestamp AS "
               "inf, NULL::int4 AS nul");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0),
            R"({"arr":null,"b":true,"bp":"ab  ","by":"AP8=","d":"2024-05-01","f4":1.5,"f4b":0.10000000149011612,)"
            R"("f8":2.5,"inf":null,"int2":2,"int4":1,"int8":1,"iv":null,"j":[1,2],"jb":{"a":1},"n1":"12.5000",)"
            R"("n2":"12","n3":"0.00001000","n4":"1.0E-7","n5":"1e+16","n6":"-10000","nan":null,"nm":"n","nn":null,)"
            R"("nul":null,"t":"txt","tm":"12:00:00.500","tmu":"00:00:00.000001","ts":"2024-05-01T10:00:00.250",)"
            R"("ttz":null,"tz":"2024-05-01T10:00:00+00:00","u":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","unk":"lit",)"
            R"("vc":"v"})");
  // Unlike the row's keys, column_types keeps the select order.
  EXPECT_EQ(column_types(*r),
            (std::vector<std::string>{"int4:INT4",      "int8:INT8",    "int2:INT2",     "f4:FLOAT4",  "f4b:FLOAT4",
                                      "nan:FLOAT8",     "f8:FLOAT8",    "b:BOOL",        "t:TEXT",     "bp:BPCHAR",
                                      "vc:VARCHAR",     "nm:NAME",      "unk:TEXT",      "jb:JSONB",   "j:JSON",
                                      "tz:TIMESTAMPTZ", "ts:TIMESTAMP", "d:DATE",        "tm:TIME",    "tmu:TIME",
                                      "n1:NUMERIC",     "n2:NUMERIC",   "n3:NUMERIC",    "n4:NUMERIC", "n5:NUMERIC",
                                      "n6:NUMERIC",     "nn:NUMERIC",   "u:UUID",        "by:BYTEA",   "arr:INT4[]",
                                      "iv:INTERVAL",    "ttz:TIMETZ",   "inf:TIMESTAMP", "nul:INT4"}));
}

// Catalog types are named in lowercase with "[]" for arrays, and citext decodes as text. The enum,
// its array, the range array and "char" come back as null.
TEST(PostgresQuery, NamesCatalogTypesAndDecodesCitext) {
  REQUIRE_POSTGRES(pg);
  const std::string mood = testing::unique_name("mood");
  testing::run_setup("postgres", pg.settings(), pg.secrets(),
                     {"CREATE EXTENSION IF NOT EXISTS citext", "CREATE TYPE " + mood + " AS ENUM ('happy')"});
  auto r = pg_query(pg, "SELECT 'Hi'::citext AS c, 'happy'::" + mood + " AS m, ARRAY['happy']::" + mood +
                            "[] AS ma, '{}'::int4range[] AS ra, 'a'::\"char\" AS ch");
  // The type is dropped before the assertion, so a failed query still removes it.
  testing::run_setup("postgres", pg.settings(), pg.secrets(), {"DROP TYPE " + mood});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"c":"Hi","ch":null,"m":null,"ma":null,"ra":null})");
  EXPECT_EQ(column_types(*r),
            (std::vector<std::string>{"c:citext", "m:" + mood, "ma:" + mood + "[]", "ra:INT4RANGE[]", "ch:\"CHAR\""}));
}

// The values travel as bound parameters: the quote-laden string comes back unchanged, and :i + 1
// gives 42, so :i was sent as an integer.
TEST(PostgresQuery, BindsTypedValues) {
  REQUIRE_POSTGRES(pg);
  auto r = pg_query(pg, "SELECT :i AS i, :f AS f, :t AS t, :s AS s, :n AS n, pg_typeof(:n)::text AS nt, :i + 1 AS j",
                    R"({"i": 41, "f": 0.5, "t": false, "s": "x'); DROP TABLE y; --", "n": null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"f":0.5,"i":41,"j":42,"n":null,"nt":"text","s":"x'); DROP TABLE y; --","t":false})");
  // A null is a text value, which an integer does not compare with.
  auto typed = pg_query(pg, "SELECT 1 WHERE 1 = :n", R"({"n": null})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind, ErrorKind::unknown);
  EXPECT_EQ(typed.error().message, "Could not run the statement (unknown): operator does not exist: integer = text");
}

TEST(PostgresQuery, SetsTheServerTimeLimitAndApplicationName) {
  REQUIRE_POSTGRES(pg);
  SqlRequestDto req = sql_request(
      "postgres", "SELECT current_setting('statement_timeout') AS st, current_setting('application_name') AS app",
      pg.settings());
  // 45,000 ms shows up on the server as statement_timeout "45s".
  req.statement_timeout_ms = 45'000;
  auto r = execute_sql_request(pg.secrets(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"app":"corvek-velloran","st":"45s"})");
}

// A secret value is redacted in the column name and in nested values. As the expected row shows,
// the nested object's key keeps the secret text.
TEST(PostgresQuery, RedactsSecretsInNestedValuesAndNames) {
  REQUIRE_POSTGRES(pg);
  ConnectionSecrets secrets = pg.secrets();
  secrets["apiKey"] = "fake-api-key-5678";
  auto r = execute_sql_request(
      secrets,
      sql_request("postgres",
                  "SELECT jsonb_build_object('fake-api-key-5678', 'fake-api-key-5678') AS \"fake-api-key-5678\"",
                  pg.settings()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"[redacted]":{"fake-api-key-5678":"[redacted]"}})");
  EXPECT_EQ(r->columns.at(0).name, "[redacted]");

  // As deep as JSON values are read: the row is one level deeper still.
  auto deep = execute_sql_request(
      secrets,
      sql_request("postgres", "SELECT (repeat('[', 128) || '\"fake-api-key-5678\"' || repeat(']', 128))::jsonb AS deep",
                  pg.settings()));
  ASSERT_TRUE(deep) << deep.error().message;
  // 128 array levels inside the row object make 129 levels, and the innermost value is still
  // redacted.
  EXPECT_EQ(deep->rows.at(0), "{\"deep\":" + std::string(128, '[') + "\"[redacted]\"" + std::string(128, ']') + "}");
}

TEST(PostgresQuery, ConnectsThroughAConnectionString) {
  REQUIRE_POSTGRES(pg);
  // The string keeps its own host and port, and the session its name; the
  // server's time zone does not change instants.
  const std::string dsn = "postgresql://" + pg.user + ":" + pg.password + "@" + pg.host + ":" + pg.port + "/" +
                          pg.database + "?options=-c%20TimeZone%3DAsia/Tokyo";
  auto r = execute_sql_request(
      {{"dsn", ""}, {"connectionString", dsn}},
      sql_request("postgres",
                  "SELECT current_setting('application_name') AS app, '2024-05-01 10:00:00+00'::timestamptz AS tz",
                  {{"port", "not a port"}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"app":"corvek-velloran","tz":"2024-05-01T10:00:00+00:00"})");
}

TEST(PostgresQuery, HonoursEachTlsMode) {
  REQUIRE_POSTGRES(pg);
  const std::string probe = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";
  // Builds a key=value connection string with the given sslmode. The probe reports whether this
  // very backend uses SSL.
  auto with_mode = [&](std::string mode, std::string host, std::string roots) {
    std::string dsn = "host=" + host + " port=" + pg.port + " user=" + pg.user + " password=" + pg.password +
                      " dbname=" + pg.database + " sslmode=" + mode;
    if (!roots.empty()) dsn += " sslrootcert=" + roots;
    return execute_sql_request({{"dsn", dsn}}, sql_request("postgres", probe, {}));
  };
  auto ssl_of = [](const std::expected<SqlResult, CommandError>& r) { return r ? r->rows.at(0) : r.error().message; };
  EXPECT_EQ(ssl_of(with_mode("disable", pg.host, "")), R"({"ssl":false})");
  EXPECT_EQ(ssl_of(with_mode("require", pg.host, "")), R"({"ssl":true})");
  EXPECT_EQ(ssl_of(with_mode("verify-ca", pg.host, testing::test_ca_file())), R"({"ssl":true})");
  EXPECT_EQ(ssl_of(with_mode("verify-full", "localhost", testing::test_ca_file())), R"({"ssl":true})");
  // verify-full with pg.host in place of "localhost" is expected to fail with the tls kind.
  auto wrong_host = with_mode("verify-full", pg.host, testing::test_ca_file());
  ASSERT_FALSE(wrong_host);
  EXPECT_EQ(wrong_host.error().kind, ErrorKind::tls) << wrong_host.error().message;

  // The discrete setting maps through the table.
  SqlSettings settings = pg.settings();
  // The spaces and capital letter are expected to be accepted, with the value still turning on
  // TLS.
  settings["sslMode"] = " Required ";
  auto required = execute_sql_request(pg.secrets(), sql_request("postgres", probe, settings));
  EXPECT_EQ(ssl_of(required), R"({"ssl":true})");
}

// COPY with the client is no exchange this command makes: the call fails
// with the cause in words, and its connection goes with it, so that the
// server holds no COPY under way.
TEST(PostgresQuery, ACopyWithTheClientFailsWithItsCause) {
  REQUIRE_POSTGRES(pg);
  const std::string table = testing::unique_name("copied");
  const std::string marker = testing::unique_name("copy_marker");
  testing::run_setup("postgres", pg.settings(), pg.secrets(), {"CREATE TABLE " + table + " (t text)"});
  for (const std::string& statement : std::vector<std::string>{
           "COPY " + table + " TO STDOUT", "COPY (SELECT 1) TO STDOUT", "COPY " + table + " FROM STDIN"}) {
    SCOPED_TRACE(statement);
    // The marker in a comment lets the lookup below find any session still running this statement.
    auto r = pg_query(pg, statement + " /* " + marker + " */");
    ASSERT_FALSE(r) << testing::rows_text(*r);
    EXPECT_EQ(r.error(), (CommandError{ErrorKind::unknown,
                                       std::string("Could not run the statement (unknown): ") + kPostgresCopyRefused}));
  }
  // The lookup names the marker in two halves, so that it never finds itself.
  const std::string half = marker.substr(0, marker.size() / 2);
  // Concatenating the halves keeps the lookup's own text, which pg_stat_activity also shows, from
  // containing the whole marker.
  const std::string lookup = "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%' || '" + half + "' || '" +
                             marker.substr(half.size()) + "' || '%'";
  std::string left;
  // Polls up to 1,000 times at 10 ms intervals, about 10 seconds, for the sessions to go.
  for (int i = 0; i < 1000; ++i) {
    auto r = pg_query(pg, lookup);
    ASSERT_TRUE(r) << r.error().message;
    left = r->rows.at(0);
    if (left == R"({"n":0})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(left, R"({"n":0})") << "a session of the COPY stayed";
  testing::run_setup("postgres", pg.settings(), pg.secrets(), {"DROP TABLE " + table});
}

// sslMode is set only when given, so nullopt exercises the default mode.
SqlSettings pg_peer_settings(std::string host, std::uint16_t port, std::optional<std::string> mode) {
  SqlSettings settings{{"host", std::move(host)}, {"port", std::to_string(port)}, {"user", "reader"}};
  if (mode) settings["sslMode"] = *mode;
  return settings;
}
// The peer records the password and accepts it unless the script says otherwise; it never compares
// it with anything.
const ConnectionSecrets kPgPeerPassword{{"password", "peer-password-1234"}};

// A server that answers the session's own time limit with the start of a
// COPY fails the call alike, in place of leaving it in the middle of one.
TEST(PostgresQuery, AServerThatAnswersTheTimeLimitWithACopyFailsTheCall) {
  for (auto first : {postgres::Script::FirstQuery::copy_in, postgres::Script::FirstQuery::copy_out}) {
    postgres::Script script;
    script.first_query = first;
    postgres::Peer peer(script);
    SqlRequestDto req = sql_request("postgres", "SELECT 1", pg_peer_settings("127.0.0.1", peer.port(), "disable"));
    // A nonzero time limit makes the session send the query the peer answers with a COPY start.
    req.statement_timeout_ms = 5000;
    auto r = execute_sql_request(kPgPeerPassword, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("Could not run the statement (unknown): ") + kPostgresCopyRefused);
  }
}

// Once a server has offered TLS, no later attempt of the call goes without
// it: a TLS server that refuses the password, or whose handshake breaks,
// fails the call, in the default mode (prefer) as in prefer itself. A server
// that offers no TLS is reached in the clear.
TEST(PostgresQuery, PreferNeverFallsBackToThePlainAfterAnOfferOfTls) {
  // A failure of nullopt means the call must succeed.
  struct Case {
    std::string_view name;
    postgres::Script::Tls tls;
    bool accept_password;
    std::optional<std::string> mode;
    std::optional<ErrorKind> failure;
  };
  using Tls = postgres::Script::Tls;
  const std::vector<Case> cases = {
      {"password refused over TLS, the default mode", Tls::offer, false, std::nullopt, ErrorKind::connect},
      {"password refused over TLS", Tls::offer, false, "prefer", ErrorKind::connect},
      {"handshake broken", Tls::offer_and_fail, true, "prefer", ErrorKind::tls},
      {"no TLS on the server", Tls::refuse, true, std::nullopt, std::nullopt},
      {"no TLS on the server, password refused", Tls::refuse, false, "prefer", ErrorKind::connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    postgres::Script script;
    script.tls = c.tls;
    script.accept_password = c.accept_password;
    postgres::Peer peer(script);
    auto r = execute_sql_request(kPgPeerPassword, sql_request("postgres", "SELECT 1",
                                                              pg_peer_settings("127.0.0.1", peer.port(), c.mode)));
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.failure) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
    }
    // connections() stops the peer, so every attempt the call made is recorded before the checks.
    const auto& connections = peer.connections();
    ASSERT_FALSE(connections.empty());
    for (const postgres::Connection& connection : connections) {
      // After an offer of TLS, every attempt must ask for TLS, and no password may go out over a
      // plain connection.
      EXPECT_TRUE(connection.tls_requested || c.tls == Tls::refuse) << "a plain attempt after TLS was offered";
      EXPECT_TRUE(connection.tls || !connection.password || c.tls == Tls::refuse)
          << "the password went out in the clear";
    }
  }
}

// A setting the connection gives wins over the environment: with PGHOSTADDR
// naming another server, the connection still goes to its own host, by the
// settings as by a connection string.
TEST(PostgresQuery, TheConnectionsHostWinsOverTheEnvironment) {
  postgres::Peer elsewhere({});
  postgres::Peer own({}, "127.0.0.2", elsewhere.port());
  const std::string port = std::to_string(own.port());
  ::setenv("PGHOSTADDR", "127.0.0.1", 1);
  auto by_settings = execute_sql_request(kPgPeerPassword,
                                         sql_request("postgres", "SELECT 1",
                                                     pg_peer_settings("127.0.0.2", own.port(), "disable")));
  auto by_string = execute_sql_request({{"dsn", "host=127.0.0.2 port=" + port +
                                                    " user=reader password=peer-password-1234 sslmode=disable"}},
                                       sql_request("postgres", "SELECT 1", {}));
  ::unsetenv("PGHOSTADDR");
  EXPECT_TRUE(by_settings) << by_settings.error().message;
  EXPECT_TRUE(by_string) << by_string.error().message;
  // One connection per call reached the connection's own host, and none reached the address in
  // PGHOSTADDR.
  EXPECT_EQ(own.connections().size(), 2u);
  EXPECT_EQ(elsewhere.connections().size(), 0u) << "the environment chose the server";
}

}  // namespace
}  // namespace velloran
