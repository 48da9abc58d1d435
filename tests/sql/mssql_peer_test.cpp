// sql_query with the mssql driver against the scripted TDS peer: both
// configuration roads, TLS, login, the request on the wire, the rows, and
// the ways a call fails that are SQL Server's own (the ones every engine
// shares are in sql_contract_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "sql/sql_query.hpp"
#include "sql/sql_test_support.hpp"
#include "support/driver_process.hpp"
#include "support/tds_peer.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

namespace peer = testing::tds;
using peer::Type;

// The test authority stands for the system's roots: the client trusts what
// OpenSSL's SSL_CERT_FILE names, set before any test thread starts.
class TrustTheTestAuthority : public ::testing::Environment {
 public:
  void SetUp() override {
    file_ = dir_.path() / "roots.pem";
    std::ofstream(file_) << peer::TdsPeer::ca_pem();
    setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path file_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);

SqlSettings settings_for(const peer::TdsPeer& p, SqlSettings extra = {}) {
  SqlSettings s{{"host", "127.0.0.1"}, {"port", std::to_string(p.port())}, {"user", "app"}, {"database", "sales"}};
  for (auto& [k, v] : extra) s[k] = v;
  return s;
}
const ConnectionSecrets kPassword{{"password", "s3cret-pass"}};

SqlRequestDto request(std::string statement, SqlSettings config, std::string_view params = "{}") {
  return testing::sql_request("mssql", std::move(statement), std::move(config), params);
}

peer::Script answering(std::function<peer::Response(const peer::Request&)> on_request, peer::Script script = {}) {
  script.on_request = std::move(on_request);
  return script;
}

peer::Response one_int(std::string name, int value) {
  return peer::Tokens()
      .columns({{std::move(name), Type::int_()}})
      .row({value})
      .done_in_proc(peer::kDoneCount, 1)
      .end_rpc();
}

TEST(MssqlPeer, LogsInOverTlsAndSendsOneRpc) {
  peer::TdsPeer p(answering([](const peer::Request&) { return one_int("n", 7); }));
  auto r = execute_sql_request(kPassword, request("SELECT :n AS n WHERE :n > 0 OR :t = ''", settings_for(p),
                                                  R"({"n": 7, "t": "x"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), R"([{"n":7}])");
  EXPECT_EQ(r->columns, (std::vector<SqlColumn>{{"n", "Int4"}}));

  const auto sessions = p.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const peer::Session& s = sessions[0];
  ASSERT_TRUE(s.prelogin && s.login);
  EXPECT_EQ(s.prelogin->encryption, 1);  // encryption required
  EXPECT_TRUE(s.tls);
  EXPECT_FALSE(s.login_only_tls);
  EXPECT_EQ(s.login->tds_version, 0x74000004u);
  EXPECT_EQ(s.login->app_name, "corvek-velloran");
  EXPECT_EQ(s.login->user_name, "app");
  EXPECT_EQ(s.login->password, "s3cret-pass");
  EXPECT_EQ(s.login->database, "sales");
  EXPECT_EQ(s.login->server_name, "127.0.0.1");
  EXPECT_FALSE(s.login->has_sspi);

  ASSERT_EQ(s.requests.size(), 1u);
  const peer::Request& q = s.requests[0];
  EXPECT_EQ(q.kind, peer::Request::Kind::rpc);
  EXPECT_EQ(q.parse_error, "");
  EXPECT_EQ(q.proc_id, 10);
  ASSERT_EQ(q.params.size(), 4u);
  EXPECT_EQ(q.params[0].text(), "SELECT @P1 AS n WHERE @P1 > 0 OR @P2 = ''");
  EXPECT_EQ(q.params[1].text(), "@P1 bigint,@P2 nvarchar(4000)");
  EXPECT_EQ(q.params[2].name, "@P1");
  EXPECT_EQ(q.params[2].type_name(), "bigint");
  EXPECT_EQ(q.params[2].integer(), 7);
  EXPECT_EQ(q.params[3].name, "@P2");
  EXPECT_EQ(q.params[3].text(), "x");
  // The client went away without a goodbye.
  EXPECT_TRUE(p.wait_for_ended(1));
}

TEST(MssqlPeer, BindsEveryParameterKind) {
  peer::TdsPeer p(answering([](const peer::Request&) { return peer::Tokens().done_proc(); }));
  std::string long_text(4001, 'a');
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "€";
  const Json params{{"a", nullptr},   {"b", true}, {"c", 42},   {"d", 2.5}, {"e", std::string(4000, 'x')},
                    {"f", long_text}, {"g", wide}, {"h", "Zoë"}};
  SqlRequestDto req = request("SELECT :a, :b, :c, :d, :e, :f, :g, :h", settings_for(p));
  req.params = params;
  auto r = execute_sql_request(kPassword, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), "[]");
  const auto q = p.requests().at(0);
  ASSERT_EQ(q.params.size(), 10u);
  EXPECT_EQ(q.params[1].text(),
            "@P1 nvarchar(4000),@P2 bit,@P3 bigint,@P4 float(53),@P5 nvarchar(4000),@P6 nvarchar(max),"
            "@P7 nvarchar(max),@P8 nvarchar(4000)");
  const std::vector<std::string> types = {"nvarchar(4000)", "bit",           "bigint",        "float",
                                          "nvarchar(4000)", "nvarchar(max)", "nvarchar(max)", "nvarchar(4000)"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(q.params[i + 2].name, "@P" + std::to_string(i + 1));
    EXPECT_EQ(q.params[i + 2].type_name(), types[i]) << i;
  }
  EXPECT_TRUE(q.params[2].null);
  EXPECT_EQ(q.params[3].integer(), 1);
  EXPECT_EQ(q.params[4].integer(), 42);
  EXPECT_EQ(q.params[5].number(), 2.5);
  EXPECT_EQ(q.params[7].text(), long_text);
  EXPECT_EQ(q.params[8].text(), wide);
  EXPECT_EQ(q.params[9].text(), "Zoë");
  // No values: the statement alone.
  p.set_script(answering([](const peer::Request&) { return peer::Tokens().done_proc(); }));
  ASSERT_TRUE(execute_sql_request(kPassword, request("SELECT 1", settings_for(p))));
  EXPECT_EQ(p.requests().at(1).params.size(), 1u);
}

TEST(MssqlPeer, ReadsEveryResultSetAsOneStream) {
  peer::TdsPeer p(answering([](const peer::Request& q) -> peer::Response {
    const std::string sql = q.params.at(0).text();
    peer::Tokens t;
    if (sql == "SELECT 1 AS a; SELECT 2 AS b") {
      t.columns({{"a", Type::int_()}}).row({1}).done_in_proc(peer::kDoneMore | peer::kDoneCount, 1);
      t.columns({{"b", Type::int_()}}).row({2}).done_in_proc(peer::kDoneCount, 1);
    } else {
      t.columns({{"", Type::int_()}}).row({1}).done_in_proc(peer::kDoneCount, 1);
    }
    return t.end_rpc();
  }));
  auto two = execute_sql_request(kPassword, request("SELECT 1 AS a; SELECT 2 AS b", settings_for(p)));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(testing::rows_text(*two), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(two->columns, (std::vector<SqlColumn>{{"a", "Int4"}}));

  auto unnamed = execute_sql_request(kPassword, request("SELECT 1", settings_for(p)));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(testing::rows_text(*unnamed), R"([{"":1}])");
  EXPECT_EQ(unnamed->columns, (std::vector<SqlColumn>{{"", "Int4"}}));
}

TEST(MssqlPeer, FailsOnAServerErrorAfterTheFirstRows) {
  peer::TdsPeer p(answering([](const peer::Request&) -> peer::Response {
    peer::Tokens t;
    t.columns({{"a", Type::int_()}}).row({1}).done_in_proc(peer::kDoneMore | peer::kDoneCount, 1);
    t.error(8134, "Divide by zero error encountered.", 16).done_in_proc(peer::kDoneError | peer::kDoneMore);
    return t.end_rpc();
  }));
  auto batch = execute_sql_request(kPassword, request("SELECT 1 AS a; SELECT 1/0", settings_for(p)));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), (CommandError{ErrorKind::unknown,
                                         "Could not read the result (unknown): Divide by zero error encountered."}));
}

TEST(MssqlPeer, ConnectsWithAStoredConnectionString) {
  peer::Script script = answering([](const peer::Request&) { return one_int("one", 1); });
  script.certificate = peer::Certificate::self_signed;
  peer::TdsPeer p(script);
  const std::string dsn = "Server=tcp:127.0.0.1," + std::to_string(p.port()) +
                          ";Database=inventory;User Id=reader;Password=pa;ss-word;Application Name=other";
  // The settings' host and port are not read; their trust setting is.
  const SqlSettings settings{{"host", "unused.invalid"}, {"port", "1"}, {"trustServerCertificate", "TRUE"}};
  auto bad = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS one", settings));
  ASSERT_FALSE(bad);  // "pa;ss-word" splits the string: "ss-word" is a key without a value
  EXPECT_EQ(bad.error(),
            config_error_text("The stored connection string is not a valid SQL Server connection string."));

  const std::string good = "Server=tcp:127.0.0.1," + std::to_string(p.port()) +
                           ";Database=inventory;User Id=reader;Password=\"pa;ss-word\";Application Name=other";
  auto r = execute_sql_request({{"dsn", ""}, {"connectionString", good}}, request("SELECT 1 AS one", settings));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), R"([{"one":1}])");
  const auto login = p.sessions().at(0).login;
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user_name, "reader");
  EXPECT_EQ(login->password, "pa;ss-word");
  EXPECT_EQ(login->database, "inventory");
  EXPECT_EQ(login->app_name, "corvek-velloran");
}

TEST(MssqlPeer, ChecksTheServerCertificate) {
  for (peer::Certificate cert : {peer::Certificate::self_signed, peer::Certificate::wrong_host}) {
    peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
    script.certificate = cert;
    peer::TdsPeer p(script);
    auto refused = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
    EXPECT_TRUE(refused.error().message.starts_with("Could not connect to SQL Server (tls): TLS handshake failed"))
        << refused.error().message;
    EXPECT_EQ(p.sessions().at(0).login, std::nullopt);  // no password went out

    auto trusted = execute_sql_request(kPassword,
                                       request("SELECT 1 AS a", settings_for(p, {{"trustServerCertificate", "true"}})));
    ASSERT_TRUE(trusted) << trusted.error().message;
  }
  // The name is checked too: "localhost" is in the test certificate, through
  // the name look-up.
  peer::TdsPeer p(answering([](const peer::Request&) { return one_int("a", 1); }));
  auto by_name = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p, {{"host", "localhost"}})));
  ASSERT_TRUE(by_name) << by_name.error().message;
}

TEST(MssqlPeer, FollowsTheEncryptionChoices) {
  peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
  script.encryption = peer::Encryption::not_supported;
  peer::TdsPeer p(script);
  // Encryption is required unless the connection string says otherwise.
  auto refused = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
  EXPECT_EQ(p.sessions().at(0).login, std::nullopt);

  const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=u;Password=pw;Encrypt=false";
  auto plain = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(p.sessions().at(1).tls);

  script.encryption = peer::Encryption::off;
  p.set_script(script);
  auto login_only = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(login_only) << login_only.error().message;
  EXPECT_TRUE(p.sessions().at(2).login_only_tls);

  script.encryption = peer::Encryption::required;
  p.set_script(script);
  auto full = execute_sql_request({{"dsn", dsn + ";TrustServerCertificate=no"}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(p.sessions().at(3).tls);
  EXPECT_FALSE(p.sessions().at(3).login_only_tls);
}

TEST(MssqlPeer, ClassifiesConnectionFailures) {
  peer::Script route;
  route.login.kind = peer::LoginReply::Kind::route;
  route.login.route_host = "elsewhere.example";
  peer::TdsPeer p(route);
  auto routed = execute_sql_request(kPassword, request("SELECT 1", settings_for(p)));
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().kind, ErrorKind::connect);
  EXPECT_NE(routed.error().message.find("redirected the login to elsewhere.example:1433"), std::string::npos)
      << routed.error().message;
  EXPECT_EQ(p.requests().size(), 0u);

  peer::Script closing;
  closing.login.kind = peer::LoginReply::Kind::close;
  p.set_script(closing);
  auto closed = execute_sql_request(kPassword, request("SELECT 1", settings_for(p)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::connect) << closed.error().message;

  // A pre-login answer that points past its own end, and one never given.
  peer::Script bad_prelogin;
  bad_prelogin.prelogin_answer = std::string("\x01\x00\x20\x00\x01\xff", 6);
  p.set_script(bad_prelogin);
  auto pointing = execute_sql_request(kPassword, request("SELECT 1", settings_for(p)));
  ASSERT_FALSE(pointing);
  EXPECT_EQ(pointing.error(), (CommandError{ErrorKind::connect,
                                            "Could not connect to SQL Server (connect): the "
                                            "server's pre-login reply points past its end"}));
  peer::Script no_prelogin;
  no_prelogin.prelogin = peer::Script::Prelogin::close;
  p.set_script(no_prelogin);
  auto gone = execute_sql_request(kPassword, request("SELECT 1", settings_for(p)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            (CommandError{ErrorKind::connect,
                          "Could not connect to SQL Server (connect): the server closed the connection"}));

  // A label longer than names allow.
  auto dns = execute_sql_request(kPassword,
                                 request("SELECT 1", {{"host", std::string(64, 'a') + ".invalid"}, {"user", "u"}}));
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error(),
            (CommandError{ErrorKind::dns, "Could not connect to SQL Server (dns): could not resolve to any address"}));
}

TEST(MssqlPeer, TheTimerEndsASilentLogin) {
  peer::Script silent_login;
  silent_login.login.kind = peer::LoginReply::Kind::silent;
  peer::TdsPeer p(silent_login);
  testing::expect_timer_fires(kPassword, request("SELECT 1", settings_for(p)));
  EXPECT_TRUE(p.wait_for_ended(1));
}

TEST(MssqlPeer, RefusesAHostilePeer) {
  struct Case {
    std::string name;
    peer::Response response;
    std::string_view text;
  };
  std::string huge_plp;
  peer::put_u64(huge_plp, 1ull << 40);
  peer::put_u32(huge_plp, 0x7FFFFFFF);
  std::string tls_record("\x17\x03\x03\x00\x20", 5);
  tls_record += std::string(32, 'x');
  std::string short_header("\x04\x01\x00\x05\x00\x00\x01\x00", 8);
  std::string long_packet("\x04\x01\x10\x00\x00\x00\x01\x00", 8);
  long_packet += "\xFD";
  std::vector<Case> cases;
  cases.push_back({"truncated token", peer::Response::cut(peer::Tokens().columns({{"a", Type::int_()}}).row({1}), 12),
                   "closed the connection"});
  cases.push_back({"unknown token", peer::Response(peer::Tokens().raw("\x42")), "unknown token 0x42"});
  cases.push_back(
      {"value past its column",
       peer::Response(peer::Tokens().columns({{"a", Type::nvarchar(4)}}).raw(std::string("\xD1\x00\x10", 3))),
       "longer than its column"});
  cases.push_back({"TLS where a packet belongs", peer::Response::wire_bytes(tls_record), ""});
  cases.push_back({"short packet length", peer::Response::wire_bytes(short_header), ""});
  cases.push_back({"packet longer than sent", peer::Response::wire_bytes(long_packet), ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TdsPeer p(answering([&](const peer::Request&) { return c.response; }));
    auto r = execute_sql_request(kPassword, request("SELECT a FROM t", settings_for(p)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::unknown) << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("Could not run the statement (unknown): ") ||
                r.error().message.starts_with("Could not read the result (unknown): "))
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
  }
  // With no TLS, the packet layer itself sees the TLS record.
  peer::Script plain = answering([&](const peer::Request&) { return peer::Response::wire_bytes(tls_record); });
  plain.encryption = peer::Encryption::not_supported;
  peer::TdsPeer p(plain);
  const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=u;Encrypt=no";
  auto r = execute_sql_request({{"dsn", dsn}}, request("SELECT 1", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorKind::unknown,
                                     "Could not run the statement (unknown): the server sent TLS "
                                     "records where a TDS packet was expected"}));
  // A huge chunked value is never held: the row is refused like one past the
  // byte budget.
  p.set_script(answering(
      [&](const peer::Request&) {
        return peer::Response(peer::Tokens().columns({{"b", Type::varbinary_max()}}).row({peer::Raw{huge_plp}}));
      },
      plain));
  auto huge = execute_sql_request({{"dsn", dsn}}, request("SELECT b FROM t", {}));
  ASSERT_TRUE(huge) << huge.error().message;
  EXPECT_EQ(huge->rows.size(), 0u);
  EXPECT_TRUE(huge->truncated);
}

// The whole road through the headless driver: the secret from the vault,
// the reply as the page receives it.
TEST(MssqlPeer, AnswersThroughTheDriver) {
  peer::TdsPeer p(answering([](const peer::Request&) {
    return peer::Tokens()
        .columns({{"id", Type::int_()}, {"name", Type::nvarchar(20)}, {"at", Type::datetimeoffset(0)}})
        .row({1, "Zoë", "2024-05-01 12:00:00 +02:00"})
        .done_in_proc(peer::kDoneCount, 1)
        .end_rpc();
  }));
  testing::DriverProcess driver({"--store=memory"});
  ASSERT_TRUE(
      driver.call("set_secret", Json{{"key", "conn:conn-ms:password"}, {"value", "s3cret-pass"}}).contains("ok"));
  Json config = Json::object();
  for (const auto& [k, v] : settings_for(p)) config[k] = v;
  const Json reply = driver.call(
      "sql_query", Json{{"connectionId", "conn-ms"},
                        {"secretKeys", Json::array({"password"})},
                        {"request", Json{{"driver", "mssql"}, {"statement", "SELECT * FROM t"}, {"config", config}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["rows"], Json::parse(R"([{"at":"2024-05-01T10:00:00+00:00","id":1,"name":"Zoë"}])"));
  EXPECT_EQ(reply["ok"]["columns"], Json::parse(R"([{"name":"id","type":"Int4"},{"name":"name","type":"NVarchar"},)"
                                                R"({"name":"at","type":"DatetimeOffsetn"}])"));
  EXPECT_EQ(p.sessions().at(0).login->password, "s3cret-pass");
}

}  // namespace
}  // namespace velloran
