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
  // Runs once, before the first test. The third argument to setenv overwrites any SSL_CERT_FILE
  // already in the environment, so only the peer's authority decides what verifies. Without this,
  // the default-trust cases below would fail their handshakes.
  void SetUp() override {
    file_ = dir_.path() / "roots.pem";
    std::ofstream(file_) << peer::TdsPeer::ca_pem();
    setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }

 private:
  // dir_ lives as long as the environment object, which gtest owns until every test has run, so
  // roots.pem stays reachable under the path that SSL_CERT_FILE names.
  testing::TempDir dir_;
  std::filesystem::path file_;
};
// AddGlobalTestEnvironment takes ownership of the new object. Storing its result in a
// namespace-scope constant makes the registration run during static initialisation, before
// RUN_ALL_TESTS starts any test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);

// Builds the settings every default test uses: loopback, the peer's own port, user app, database
// sales. Entries in extra overwrite or add keys. For example, settings_for(p, {{"host",
// "localhost"}}) changes only the host and keeps the port, user and database.
SqlSettings settings_for(const peer::TdsPeer& p, SqlSettings extra = {}) {
  SqlSettings s{{"host", "127.0.0.1"}, {"port", std::to_string(p.port())}, {"user", "app"}, {"database", "sales"}};
  for (auto& [k, v] : extra) s[k] = v;
  return s;
}
// The password travels as a secret, apart from the settings. Sessions that use it check it arrives
// unchanged as login->password.
const ConnectionSecrets kPassword{{"password", "s3cret-pass"}};

// Every request here names the mssql driver. params is JSON text, and the default "{}" binds no
// values.
SqlRequestDto request(std::string statement, SqlSettings config, std::string_view params = "{}") {
  return testing::sql_request("mssql", std::move(statement), std::move(config), params);
}

// Installs the request handler on a script the caller may already have filled in (certificate,
// encryption, login reply). Those fields are kept, and only on_request is set.
peer::Script answering(std::function<peer::Response(const peer::Request&)> on_request, peer::Script script = {}) {
  script.on_request = std::move(on_request);
  return script;
}

// The smallest successful answer: one int column, one row, a DONE counting one row, then the
// procedure's end. The client reports this column type as "Int4".
peer::Response one_int(std::string name, int value) {
  return peer::Tokens()
      .columns({{std::move(name), Type::int_()}})
      .row({value})
      .done_in_proc(peer::kDoneCount, 1)
      .end_rpc();
}

TEST(MssqlPeer, LogsInOverTlsAndSendsOneRpc) {
  peer::TdsPeer p(answering([](const peer::Request&) { return one_int("n", 7); }));
  // :n appears twice but must become a single positional parameter. :t = '' checks that the quotes
  // in the statement text survive the rewrite.
  auto r = execute_sql_request(kPassword, request("SELECT :n AS n WHERE :n > 0 OR :t = ''", settings_for(p),
                                                  R"({"n": 7, "t": "x"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), R"([{"n":7}])");
  EXPECT_EQ(r->columns, (std::vector<SqlColumn>{{"n", "Int4"}}));

  // One entry per connection the peer accepted. Exactly one shows the client connected once and
  // sent everything on that connection.
  const auto sessions = p.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const peer::Session& s = sessions[0];
  ASSERT_TRUE(s.prelogin && s.login);
  EXPECT_EQ(s.prelogin->encryption, 1);  // encryption required
  EXPECT_TRUE(s.tls);
  // False here means TLS covered the whole session, not only the login packet.
  EXPECT_FALSE(s.login_only_tls);
  EXPECT_EQ(s.login->tds_version, 0x74000004u);
  EXPECT_EQ(s.login->app_name, "corvek-velloran");
  EXPECT_EQ(s.login->user_name, "app");
  EXPECT_EQ(s.login->password, "s3cret-pass");
  EXPECT_EQ(s.login->database, "sales");
  // The server name in the login is the host exactly as configured, not a resolved form.
  EXPECT_EQ(s.login->server_name, "127.0.0.1");
  // No SSPI block: this is a SQL login by user name and password.
  EXPECT_FALSE(s.login->has_sspi);

  ASSERT_EQ(s.requests.size(), 1u);
  const peer::Request& q = s.requests[0];
  // The statement goes as an RPC, not as a plain batch. Its first two parameters carry the
  // rewritten text and the declaration list, and the values follow them.
  EXPECT_EQ(q.kind, peer::Request::Kind::rpc);
  EXPECT_EQ(q.parse_error, "");
  EXPECT_EQ(q.proc_id, 10);
  ASSERT_EQ(q.params.size(), 4u);
  EXPECT_EQ(q.params[0].text(), "SELECT @P1 AS n WHERE @P1 > 0 OR @P2 = ''");
  // The integer 7 is declared bigint and the string "x" nvarchar(4000). The declaration order
  // follows the first appearance of each name in the statement.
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
  // One character past 4000, to land just over the nvarchar(4000) limit.
  std::string long_text(4001, 'a');
  std::string wide;
  // Each euro sign is three UTF-8 bytes but one UTF-16 unit. The expected nvarchar(max) below
  // shows the type is picked from the UTF-8 length: 6000 bytes, even though only 2000 UTF-16
  // units.
  for (int i = 0; i < 2000; ++i) wide += "€";
  // JSON null, bool, integer, double and string each take a different SQL type. null is declared
  // nvarchar(4000) and carries the null flag.
  const Json params{{"a", nullptr},   {"b", true}, {"c", 42},   {"d", 2.5}, {"e", std::string(4000, 'x')},
                    {"f", long_text}, {"g", wide}, {"h", "Zoë"}};
  SqlRequestDto req = request("SELECT :a, :b, :c, :d, :e, :f, :g, :h", settings_for(p));
  req.params = params;
  auto r = execute_sql_request(kPassword, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), "[]");
  const auto q = p.requests().at(0);
  // Ten means the statement, the declaration list and the eight values.
  ASSERT_EQ(q.params.size(), 10u);
  EXPECT_EQ(q.params[1].text(),
            "@P1 nvarchar(4000),@P2 bit,@P3 bigint,@P4 float(53),@P5 nvarchar(4000),@P6 nvarchar(max),"
            "@P7 nvarchar(max),@P8 nvarchar(4000)");
  // The declaration text says float(53), while the value's own type reads back as plain float.
  const std::vector<std::string> types = {"nvarchar(4000)", "bit",           "bigint",        "float",
                                          "nvarchar(4000)", "nvarchar(max)", "nvarchar(max)", "nvarchar(4000)"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(q.params[i + 2].name, "@P" + std::to_string(i + 1));
    EXPECT_EQ(q.params[i + 2].type_name(), types[i]) << i;
  }
  EXPECT_TRUE(q.params[2].null);
  // true is sent as the bit value 1.
  EXPECT_EQ(q.params[3].integer(), 1);
  EXPECT_EQ(q.params[4].integer(), 42);
  EXPECT_EQ(q.params[5].number(), 2.5);
  EXPECT_EQ(q.params[7].text(), long_text);
  EXPECT_EQ(q.params[8].text(), wide);
  EXPECT_EQ(q.params[9].text(), "Zoë");
  // No values: the statement alone.
  p.set_script(answering([](const peer::Request&) { return peer::Tokens().done_proc(); }));
  ASSERT_TRUE(execute_sql_request(kPassword, request("SELECT 1", settings_for(p))));
  // Without values there is neither a declaration list nor value parameters: the RPC carries the
  // statement alone.
  EXPECT_EQ(p.requests().at(1).params.size(), 1u);
}

TEST(MssqlPeer, ReadsEveryResultSetAsOneStream) {
  peer::TdsPeer p(answering([](const peer::Request& q) -> peer::Response {
    const std::string sql = q.params.at(0).text();
    peer::Tokens t;
    if (sql == "SELECT 1 AS a; SELECT 2 AS b") {
      // kDoneMore on the first DONE says another result follows. The client must keep reading and
      // append the second set's rows to the same list.
      t.columns({{"a", Type::int_()}}).row({1}).done_in_proc(peer::kDoneMore | peer::kDoneCount, 1);
      t.columns({{"b", Type::int_()}}).row({2}).done_in_proc(peer::kDoneCount, 1);
    } else {
      // A column with no name keeps "" as its key, as the expected row shows.
      t.columns({{"", Type::int_()}}).row({1}).done_in_proc(peer::kDoneCount, 1);
    }
    return t.end_rpc();
  }));
  auto two = execute_sql_request(kPassword, request("SELECT 1 AS a; SELECT 2 AS b", settings_for(p)));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(testing::rows_text(*two), R"([{"a":1},{"b":2}])");
  // Only the first result set's columns are reported, yet the second row still carries its own
  // column name b.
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
    // The ERROR token follows rows already read. Those rows are dropped, and the server's own text
    // becomes the message. "read the result" marks that the failure came after rows.
    t.error(8134, "Divide by zero error encountered.", 16).done_in_proc(peer::kDoneError | peer::kDoneMore);
    return t.end_rpc();
  }));
  auto batch = execute_sql_request(kPassword, request("SELECT 1 AS a; SELECT 1/0", settings_for(p)));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), (CommandError{ErrorKind::unknown,
                                         "Could not read the result (unknown): Divide by zero error encountered."}));
}

// A statement the server ends as failed (the error bit, or the severe-error
// bit whose results are to be discarded) fails the call even when no ERROR
// token names the failure: before the first rows, after them, or in the
// procedure's own end. Its rows are never a success.
TEST(MssqlPeer, AStatementEndedAsFailedWithoutAnErrorFails) {
  struct Case {
    std::string_view name;
    peer::Tokens tokens;
    // action is the verb phrase the message must hold: "run the statement" when no row came, "read
    // the result" once rows had come.
    std::string action;
  };
  const std::vector<Case> cases = {
      {"severe error before any row", peer::Tokens().done_in_proc(peer::kDoneServerError | peer::kDoneMore).end_rpc(),
       "run the statement"},
      {"severe error after rows",
       peer::Tokens().columns({{"a", Type::int_()}}).row({1}).done(peer::kDoneServerError | peer::kDoneCount, 1),
       "read the result"},
      {"before any row", peer::Tokens().done_in_proc(peer::kDoneError | peer::kDoneMore).end_rpc(),
       "run the statement"},
      {"after rows",
       peer::Tokens()
           .columns({{"a", Type::int_()}})
           .row({1})
           .row({2})
           .done_in_proc(peer::kDoneError | peer::kDoneMore | peer::kDoneCount, 2)
           .end_rpc(),
       "read the result"},
      {"in the procedure's end",
       peer::Tokens()
           .columns({{"a", Type::int_()}})
           .row({1})
           .done_in_proc(peer::kDoneMore | peer::kDoneCount, 1)
           .return_status(0)
           .done_proc(peer::kDoneError),
       "read the result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference. That is fine because the peer is destroyed at the end of
    // each pass, while c refers into cases, which outlives the loop.
    peer::TdsPeer p(answering([&c](const peer::Request&) -> peer::Response { return c.tokens; }));
    auto r = execute_sql_request(kPassword, request("SELECT a FROM t", settings_for(p)));
    // The stream expression is only evaluated when the assertion fails, that is when r holds rows,
    // so dereferencing r there is sound.
    ASSERT_FALSE(r) << testing::rows_text(*r);
    EXPECT_EQ(r.error(), (CommandError{ErrorKind::unknown,
                                       "Could not " + c.action +
                                           " (unknown): the server ended a statement as failed without saying why"}));
  }
}

// A login the server acknowledges and then ends as failed is no login.
TEST(MssqlPeer, ALoginEndedAsFailedIsRefused) {
  // Each failure bit is tried alone. The trace shows which one failed.
  for (std::uint16_t status : {peer::kDoneError, peer::kDoneServerError}) {
    SCOPED_TRACE(status);
    peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
    // The login reply is replaced wholesale: an acknowledgement followed by a DONE carrying the
    // failure bit. The acknowledgement alone must not count as a login.
    script.login.tokens = peer::Tokens().login_ack().done(status).bytes();
    peer::TdsPeer p(script);
    auto r = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p)));
    ASSERT_FALSE(r) << testing::rows_text(*r);
    EXPECT_EQ(r.error(), (CommandError{ErrorKind::connect,
                                       "Could not connect to SQL Server (connect): the server ended the login as "
                                       "failed without saying why"}));
    // The refused login stops the call before the statement is sent.
    EXPECT_EQ(p.requests().size(), 0u);
  }
}

TEST(MssqlPeer, ConnectsWithAStoredConnectionString) {
  peer::Script script = answering([](const peer::Request&) { return one_int("one", 1); });
  // A self-signed certificate verifies only because the settings' trustServerCertificate is
  // honoured even on the connection-string road.
  script.certificate = peer::Certificate::self_signed;
  peer::TdsPeer p(script);
  const std::string dsn = "Server=tcp:127.0.0.1," + std::to_string(p.port()) +
                          ";Database=inventory;User Id=reader;Password=pa;ss-word;Application Name=other";
  // The settings' host and port are not read; their trust setting is.
  const SqlSettings settings{{"host", "unused.invalid"}, {"port", "1"}, {"trustServerCertificate", "TRUE"}};
  // The secret key dsn carries the connection string.
  auto bad = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS one", settings));
  ASSERT_FALSE(bad);  // "pa;ss-word" splits the string: "ss-word" is a key without a value
  EXPECT_EQ(bad.error(),
            config_error_text("The stored connection string is not a valid SQL Server connection string."));

  const std::string good = "Server=tcp:127.0.0.1," + std::to_string(p.port()) +
                           ";Database=inventory;User Id=reader;Password=\"pa;ss-word\";Application Name=other";
  // The call succeeds with an empty dsn next to connectionString, so an empty dsn does not shadow
  // the other key.
  auto r = execute_sql_request({{"dsn", ""}, {"connectionString", good}}, request("SELECT 1 AS one", settings));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), R"([{"one":1}])");
  const auto login = p.sessions().at(0).login;
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user_name, "reader");
  // Double quotes let the value keep its semicolon. The quotes themselves are not part of the
  // password.
  EXPECT_EQ(login->password, "pa;ss-word");
  EXPECT_EQ(login->database, "inventory");
  // Application Name=other does not reach the login; the application name stays the client's own.
  EXPECT_EQ(login->app_name, "corvek-velloran");
}

TEST(MssqlPeer, ChecksTheServerCertificate) {
  // Both bad certificates are refused under default trust, then accepted on the same peer once
  // trustServerCertificate is "true".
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
  // localhost must resolve and must match a name in the default certificate, which the test
  // authority issued.
  auto by_name = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p, {{"host", "localhost"}})));
  ASSERT_TRUE(by_name) << by_name.error().message;
}

TEST(MssqlPeer, FollowsTheEncryptionChoices) {
  peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
  // The peer does not offer encryption at all.
  script.encryption = peer::Encryption::not_supported;
  peer::TdsPeer p(script);
  // Encryption is required unless the connection string says otherwise.
  auto refused = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
  // The refusal comes before any login, so no password left the client.
  EXPECT_EQ(p.sessions().at(0).login, std::nullopt);

  const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=u;Password=pw;Encrypt=false";
  // Empty settings: the connection string supplies host, port and credentials.
  auto plain = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(plain) << plain.error().message;
  // at(1) is the second connection on this peer; at(0) was the refused one.
  EXPECT_FALSE(p.sessions().at(1).tls);

  // With off, only the login packet is wrapped in TLS and the rest of the session runs in the
  // clear.
  script.encryption = peer::Encryption::off;
  p.set_script(script);
  auto login_only = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(login_only) << login_only.error().message;
  EXPECT_TRUE(p.sessions().at(2).login_only_tls);

  script.encryption = peer::Encryption::required;
  p.set_script(script);
  // With TrustServerCertificate=no, this succeeds only because the peer's default certificate
  // chains to the authority in SSL_CERT_FILE.
  auto full = execute_sql_request({{"dsn", dsn + ";TrustServerCertificate=no"}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(p.sessions().at(3).tls);
  EXPECT_FALSE(p.sessions().at(3).login_only_tls);
}

// SqlClient's table for Encrypt=false: a server that encrypts the login alone
// does it with whatever certificate it has (a stock server makes itself one),
// unchecked; a server that demands encryption of everything has its
// certificate checked unless it is trusted. Encrypt=true always checks.
TEST(MssqlPeer, EncryptFalseChecksOnlyWhatTheServerDemands) {
  struct Case {
    peer::Encryption server;
    std::string options;
    bool connects;
  };
  // For example, off with Encrypt=false;TrustServerCertificate=false connects because a login-only
  // handshake is not verified. Required with Encrypt=false alone is refused, since that
  // certificate is self-signed and untrusted.
  const std::vector<Case> cases = {
      {peer::Encryption::off, "Encrypt=false", true},
      {peer::Encryption::off, "Encrypt=false;TrustServerCertificate=false", true},
      {peer::Encryption::required, "Encrypt=false", false},
      {peer::Encryption::required, "Encrypt=false;TrustServerCertificate=true", true},
      {peer::Encryption::required, "Encrypt=true;TrustServerCertificate=false", false},
      {peer::Encryption::on, "Encrypt=true;TrustServerCertificate=false", false},
      {peer::Encryption::on, "Encrypt=true;TrustServerCertificate=true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " server " << int(c.server));
    peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
    script.encryption = c.server;
    // Every case uses a self-signed certificate, so wherever the certificate is checked, the check
    // fails.
    script.certificate = peer::Certificate::self_signed;
    peer::TdsPeer p(script);
    const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=u;Password=pw;" + c.options;
    auto r = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", {}));
    if (c.connects) {
      ASSERT_TRUE(r) << r.error().message;
      // The login alone is encrypted exactly when the server answered off.
      EXPECT_EQ(p.sessions().at(0).login_only_tls, c.server == peer::Encryption::off);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().message;
      EXPECT_NE(r.error().message.find("the server certificate was refused"), std::string::npos) << r.error().message;
      EXPECT_EQ(p.sessions().at(0).login, std::nullopt);
    }
  }
}

// Encrypt=Strict encrypts only with a certificate that verifies: neither
// TrustServerCertificate nor the trust setting weakens it, and
// HostNameInCertificate names what the certificate must carry. Without
// Strict, trust still takes any certificate.
TEST(MssqlPeer, StrictEncryptionAlwaysChecksTheCertificate) {
  struct Case {
    peer::Certificate certificate;
    std::string options;
    SqlSettings settings;
    bool connects;
  };
  const std::string strict_trusting = "Encrypt=Strict;TrustServerCertificate=true";
  const SqlSettings trusting{{"trustServerCertificate", "true"}};
  std::vector<Case> cases;
  // Each of the four bad certificates yields three cases: Strict with the string's trust is
  // refused, Strict with the settings' trust is refused, and Encrypt=true with trust connects.
  // That gives twelve, plus the three below.
  for (const auto cert : {peer::Certificate::self_signed, peer::Certificate::expired, peer::Certificate::wrong_host,
                          peer::Certificate::wrong_key}) {
    cases.push_back({cert, strict_trusting, {}, false});
    cases.push_back({cert, "Encrypt=strict", trusting, false});
    cases.push_back({cert, "Encrypt=true;TrustServerCertificate=true", {}, true});
  }
  // A certificate from the test authority passes Strict even with both trusts set, since trust is
  // never needed for it.
  cases.push_back({peer::Certificate::test_ca, strict_trusting, trusting, true});
  // The wrong-host certificate connects once HostNameInCertificate names other.invalid. The
  // checked name is therefore the one given there, not 127.0.0.1.
  cases.push_back({peer::Certificate::wrong_host, strict_trusting + ";HostNameInCertificate=other.invalid", {}, true});
  // The authority's own certificate fails under that name, because it does not carry it.
  cases.push_back({peer::Certificate::test_ca, strict_trusting + ";HostNameInCertificate=other.invalid", {}, false});
  for (const Case& c : cases) {
    // The settings' size tells the trusting case (one entry) from the empty one (zero).
    SCOPED_TRACE(::testing::Message() << c.options << " certificate " << int(c.certificate) << " settings "
                                      << c.settings.size());
    peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
    script.certificate = c.certificate;
    peer::TdsPeer p(script);
    const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=u;Password=pw;" + c.options;
    auto r = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", c.settings));
    if (c.connects) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(p.sessions().at(0).tls);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().message;
      EXPECT_NE(r.error().message.find("the server certificate was refused"), std::string::npos) << r.error().message;
      EXPECT_EQ(p.sessions().at(0).login, std::nullopt);  // no password went out
    }
  }
}

// Whatever the server answers, a connection that requires encryption either
// runs over TLS from the login on or ends before anything of the login is
// sent; an answer this client does not know never reads as "no TLS".
TEST(MssqlPeer, RequiredEncryptionHoldsWhateverTheServerAnswers) {
  struct Case {
    std::uint8_t answer;
    std::string_view text;
    // In place of the answer: a whole pre-login reply.
    std::optional<std::string> reply = std::nullopt;
  };
  const std::vector<Case> cases = {
      {0x04, "encryption choice 0x04, which this client does not know"},
      {0xFF, "encryption choice 0xFF, which this client does not know"},
      {0x80, "asks for a TLS client certificate, and this client offers no client certificates"},
      {0x81, "asks for a TLS client certificate, and this client offers no client certificates"},
      {0x83, "asks for a TLS client certificate, and this client offers no client certificates"},
      // The option list's end alone.
      {0, "pre-login reply has no encryption option, so no TLS encryption could be agreed", "\xFF"},
  };
  for (const Case& c : cases) {
    // Message is returned by value from both branches. The reply cases print a fixed label because
    // their answer field is zero and would mislead.
    SCOPED_TRACE(c.reply ? ::testing::Message() << "a reply without the option"
                         : ::testing::Message() << "answer 0x" << std::hex << int(c.answer));
    // A peer that would take the login in the clear.
    peer::Script script = answering([](const peer::Request&) { return one_int("a", 1); });
    // The peer would accept the login in the clear, so only the client's own refusal keeps the
    // password off the wire.
    script.encryption = peer::Encryption::not_supported;
    if (c.reply) {
      script.prelogin_answer = c.reply;
    } else {
      script.announced_encryption = c.answer;
    }
    peer::TdsPeer p(script);
    const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=app;Password=pw;Encrypt=false";
    // Both configuration roads are tried. Even Encrypt=false in a connection string must not read
    // an unknown answer as "no TLS".
    for (const auto& [secrets, settings] :
         {std::pair{kPassword, settings_for(p)}, std::pair{ConnectionSecrets{{"dsn", dsn}}, SqlSettings{}}}) {
      auto r = execute_sql_request(secrets, request("SELECT 1 AS a", settings));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().message;
      EXPECT_TRUE(r.error().message.starts_with("Could not connect to SQL Server (tls): the server"))
          << r.error().message;
      EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
    }
    // Across every connection on this peer, no login arrived.
    for (const peer::Session& s : p.sessions()) EXPECT_EQ(s.login, std::nullopt);
  }
}

TEST(MssqlPeer, AHandshakeTheServerEndsIsAFailedHandshake) {
  peer::Script script;
  // The peer ends the connection during the TLS handshake. This is reported under the tls kind
  // with a fixed text, not as a connect failure.
  script.prelogin = peer::Script::Prelogin::close_in_tls;
  peer::TdsPeer p(script);
  auto r = execute_sql_request(kPassword, request("SELECT 1", settings_for(p)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorKind::tls,
                                     "Could not connect to SQL Server (tls): TLS handshake failed: the "
                                     "server closed the connection"}));
}

// Keys that SqlClient documents: honoured (the workstation, the language, the
// packet size and the read-only intent go into the login), or checked and
// ignored where they mean nothing for one connection without a pool.
TEST(MssqlPeer, TakesConnectionStringsWrittenForSqlClient) {
  peer::TdsPeer p(answering([](const peer::Request&) { return one_int("a", 1); }));
  const std::string dsn = "Server=tcp:127.0.0.1," + std::to_string(p.port()) +
                          ";Database=sales;User ID=app;Password=pw;Trusted_Connection=False;"
                          "Asynchronous Processing=true;TransparentNetworkIPResolution=False;MultiSubnetFailover=True;"
                          "ApplicationIntent=ReadOnly;ConnectRetryCount=3;ConnectRetryInterval=10;"
                          "Persist Security Info=False;Workstation ID=build-agent-7;Current Language=Deutsch;"
                          "Type System Version=SQL Server 2012;Load Balance Timeout=30;Packet Size=8192;"
                          "Pooling=true;Min Pool Size=0;Max Pool Size=100;Connection Lifetime=0;Enlist=false;"
                          "Pool Blocking Period=Auto;MultipleActiveResultSets=False;Command Timeout=30";
  // Every key is accepted. The ones that mean nothing for a single connection without a pool must
  // not make the string invalid.
  auto r = execute_sql_request({{"dsn", dsn}}, request("SELECT 1 AS a", {}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::rows_text(*r), R"([{"a":1}])");
  const auto login = p.sessions().at(0).login;
  ASSERT_TRUE(login);
  EXPECT_EQ(login->host_name, "build-agent-7");
  EXPECT_EQ(login->language, "Deutsch");
  // Packet Size=8192 reaches the login as the requested packet size.
  EXPECT_EQ(login->packet_size, 8192u);
  EXPECT_EQ(login->type_flags & 0x20, 0x20);  // the read-only intent
  EXPECT_EQ(login->user_name, "app");
  EXPECT_FALSE(login->has_sspi);

  // Without those keys: the machine's own name, the login's language, 4096 and no intent.
  auto plain = execute_sql_request(kPassword, request("SELECT 1 AS a", settings_for(p)));
  ASSERT_TRUE(plain) << plain.error().message;
  const auto bare = p.sessions().at(1).login;
  ASSERT_TRUE(bare);
  // Only that a machine name was sent is checked, since its value depends on where the test runs.
  EXPECT_NE(bare->host_name, "");
  EXPECT_EQ(bare->language, "");
  EXPECT_EQ(bare->packet_size, 4096u);
  EXPECT_EQ(bare->type_flags & 0x20, 0);
}

// Hebrew and Vietnamese text goes through converters that hold the last
// character back for a combining mark: every value ends whole, in every code
// page the collations name.
TEST(MssqlPeer, DecodesEveryCodePageToItsLastCharacter) {
  struct Page {
    peer::Collation collation;
    std::string text;
  };
  // Builds a collation chosen by sort id, naming its code page outright so the decoding and the
  // column names agree.
  auto sorted = [](std::uint8_t sort_id, std::string code_page) {
    return peer::Collation{0x00D00409, sort_id, std::move(code_page)};
  };
  // Each word ends on a letter a held-back converter could lose if it were not flushed at the end
  // of the value. CP1258 appears twice, with different endings.
  const std::vector<Page> pages = {
      {sorted(30, "CP437"), "café"},
      {sorted(40, "CP850"), "ñandú"},
      {peer::Collation::latin1(), "déjà vu à"},
      {peer::Collation::windows(0x0415, "CP1250"), "Łódź"},
      {peer::Collation::cyrillic(), "Привет"},
      {peer::Collation::greek(), "Καλημέρα"},
      {peer::Collation::windows(0x041F, "CP1254"), "çalış"},
      {peer::Collation::windows(0x040D, "CP1255"), "שלום"},
      {peer::Collation::windows(0x0401, "CP1256"), "مرحبا"},
      {peer::Collation::windows(0x0427, "CP1257"), "Ačiū"},
      {peer::Collation::windows(0x041E, "CP874"), "สวัสดี"},
      {peer::Collation::windows(0x042A, "CP1258"), "café"},
      {peer::Collation::windows(0x042A, "CP1258"), "phở"},
      {peer::Collation::japanese(), "日本語"},
      {peer::Collation::chinese_prc(), "中文"},
      {peer::Collation::korean(), "한국어"},
      {peer::Collation::windows(0x0404, "CP950"), "繁體"},
  };
  std::vector<peer::Column> columns;
  std::vector<peer::Value> values;
  Json expected = Json::object();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The index prefix keeps names unique even where a code page repeats. Two columns with one
    // name would hide each other, as ReadsPastLongValuesItNeverShows shows.
    const std::string name = "c" + std::to_string(i) + "_" + pages[i].collation.code_page;
    columns.push_back({name, Type::varchar(40, pages[i].collation)});
    values.emplace_back(pages[i].text);
    expected[name] = pages[i].text;
  }
  // The handler holds columns and values by reference; both outlive the peer in this scope.
  peer::TdsPeer p(answering([&](const peer::Request&) {
    return peer::Tokens().columns(columns).row(values).done_in_proc(peer::kDoneCount, 1).end_rpc();
  }));
  auto r = execute_sql_request(kPassword, request("SELECT * FROM words", settings_for(p)));
  ASSERT_TRUE(r) << r.error().message;
  // The whole row is compared as one object, so a single cut-short value fails it.
  EXPECT_EQ(testing::row(*r, 0), expected);
}

// A row is taken in no further than it could still be kept: reading stops as
// the byte limit stops it as soon as the row passes what it may take in,
// without waiting for the rest of the row, which this peer never sends. A
// first row may be returned alone, so only what it holds bounds it (twice the
// budget, plus 64 bytes); a later row is let go once its values could not fit
// what is left (bytes by their base64), and once maxRows rows are kept, at
// its first value.
TEST(MssqlPeer, BoundsARowAsAWhole) {
  struct Case {
    std::string name;
    bool small_first_row;
    std::size_t value_bytes;
    // values_sent is the number of the wide row's ten values sent whole before the cut.
    std::size_t values_sent;  // of the wide row's ten
    std::int64_t max_rows;
  };
  // Budget 1024. First case: twice plus 64 is 2112, and seven 300-byte values (2100) fit while the
  // eighth (2400) passes, so the row is let go at its 8th. Third case: 300 bytes are 400 in
  // base64, and the third value brings 1200, past what the small row left.
  const std::vector<Case> cases = {
      {"a first row past twice the budget, at its 8th value", false, 300, 8, 1000},
      {"a later row past the budget, at its 1st value", true, 1500, 5, 1000},
      {"a later row whose base64 passes what is left, at its 3rd value", true, 300, 3, 1000},
      {"a row past maxRows, at its 1st value", true, 10, 1, 1},
  };
  std::vector<peer::Column> columns;
  for (int i = 0; i < 10; ++i) columns.push_back({"b" + std::to_string(i), Type::varbinary_max()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const peer::Bytes wide{std::string(c.value_bytes, 'w')};
    peer::Tokens t;
    t.columns(columns);
    // Ten one-byte values, each "a", whose base64 is YQ== as checked below.
    if (c.small_first_row) t.row(std::vector<peer::Value>(10, peer::Bytes{"a"}));
    t.row(std::vector<peer::Value>(10, wide));
    // The values sent whole, then half of the next.
    const std::size_t on_wire = peer::encode_value(Type::varbinary_max(), wide).size();
    peer::Response cut(t);
    // From the full response, drop the unsent values and add half of one. For values_sent 8 this
    // is total - 2*on_wire + on_wire/2: eight values whole and half of the ninth.
    cut.cut_after = t.bytes().size() - (10 - c.values_sent) * on_wire + on_wire / 2;
    // Nothing follows the cut. Only the byte or row limit can end reading with a result, and the
    // 2000 ms timeout bounds the wait if it does not.
    cut.end = peer::Response::End::silent;
    peer::TdsPeer p(answering([&](const peer::Request&) { return cut; }));
    SqlRequestDto req = request("SELECT * FROM wide", settings_for(p));
    req.max_result_bytes = 1024;
    req.max_rows = c.max_rows;
    req.statement_timeout_ms = 2000;
    auto r = execute_sql_request(kPassword, req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->truncated);
    // When the first row is the one let go, nothing is kept. Otherwise only the small first row
    // survives.
    ASSERT_EQ(r->row_count, c.small_first_row ? 1u : 0u);
    if (c.small_first_row) {
      EXPECT_EQ(testing::row(*r, 0)["b9"], "YQ==");
    }
  }
}

// A length longer than what the server sends before it ends its message is a
// broken stream, never a result cut short by the limits.
TEST(MssqlPeer, FailsOnALengthTheStreamCannotHold) {
  // The length byte announces a 16-byte pointer. With the 8-byte timestamp that gives the 24 bytes
  // of p, then the 2^31 length, then only four bytes of text.
  std::string text_2_31;  // text pointer, timestamp, a length of 2^31, four bytes
  peer::put_u8(text_2_31, 16);
  text_2_31 += std::string(24, 'p');
  peer::put_u32(text_2_31, 0x80000000u);
  text_2_31 += "abcd";
  // A PLP value: the announced total as eight bytes, one four-byte chunk of abcd, and optionally
  // the zero-length chunk that ends the chunks.
  auto plp = [](std::uint64_t total, bool terminated) {
    std::string v;
    peer::put_u64(v, total);
    peer::put_u32(v, 4);
    v += "abcd";
    if (terminated) peer::put_u32(v, 0);
    return v;
  };
  struct Case {
    std::string name;
    Type type;
    std::string raw;
    std::string_view text;
  };
  // Where the message stops inside the announced length, the stream is broken mid-token. Where the
  // chunks end properly after four bytes of a huge total, the value is short.
  const std::vector<Case> cases = {
      {"text of 2^31", Type::text(), text_2_31, "the server's response ended in the middle of a token"},
      {"chunks of 2^32-1", Type::varbinary_max(), plp(0xFFFFFFFFull, false),
       "the server's response ended in the middle of a token"},
      {"chunks of 2^63", Type::varbinary_max(), plp(1ull << 63, false),
       "the server's response ended in the middle of a token"},
      {"chunks of 2^63, ended", Type::varbinary_max(), plp(1ull << 63, true),
       "the server sent a value shorter than it announced"},
      {"chunks of 2^40 in one", Type::varbinary_max(), plp(1ull << 40, false).substr(0, 8) + "\xFF\xFF\xFF\x7F",
       "the server's response ended in the middle of a token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TdsPeer p(answering([&](const peer::Request&) {
      // No DONE and no procedure end: the message stops right after the raw value.
      return peer::Response(peer::Tokens().columns({{"v", c.type}}).row({peer::Raw{c.raw}}));
    }));
    auto r = execute_sql_request(kPassword, request("SELECT v FROM t", settings_for(p)));
    // reply_text runs only when the assertion fails, that is when r holds a reply.
    ASSERT_FALSE(r) << testing::reply_text(*r);
    EXPECT_EQ(r.error(),
              (CommandError{ErrorKind::unknown, "Could not read the result (unknown): " + std::string(c.text)}));
  }
}

// Values that are never shown (xml, user-defined types, a column that a later
// one of the same name hides) are read past as they come, however long: they
// end neither the row nor the result.
TEST(MssqlPeer, ReadsPastLongValuesItNeverShows) {
  const std::string long_xml = "<a>" + std::string(3000, 'x') + "</a>";
  const peer::Bytes long_bytes{std::string(5000, 'h')};
  peer::TdsPeer p(answering([&](const peer::Request&) {
    // The two columns named n: the later int hides the earlier varbinary. The expected rows show n
    // as 1 and 2, never the bytes.
    return peer::Tokens()
        .columns({{"n", Type::varbinary_max()}, {"x", Type::xml()}, {"u", Type::udt()}, {"n", Type::int_()}})
        .row({long_bytes, long_xml, peer::Bytes{std::string(5000, 'u')}, 1})
        .row({long_bytes, long_xml, peer::Bytes{std::string(5000, 'u')}, 2})
        .done_in_proc(peer::kDoneCount, 2)
        .end_rpc();
  }));
  SqlRequestDto req = request("SELECT b AS n, x, u, n FROM docs", settings_for(p));
  // 1024 bytes is far below the 5000-byte values. Not truncated proves that values never shown are
  // not counted against the limit.
  req.max_result_bytes = 1024;
  auto r = execute_sql_request(kPassword, req);
  ASSERT_TRUE(r) << r.error().message;
  // Keys appear sorted, and the xml and udt columns read as null.
  EXPECT_EQ(testing::rows_text(*r), R"([{"n":1,"u":null,"x":null},{"n":2,"u":null,"x":null}])");
  EXPECT_FALSE(r->truncated);
}

TEST(MssqlPeer, ClassifiesConnectionFailures) {
  peer::Script route;
  // The login reply redirects to another host. The redirect is reported, not followed, so no
  // request reaches any peer.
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
  // The same peer takes the next script; each call opens a fresh connection.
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
  // The peer closes without answering the pre-login message.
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
  // The peer never answers the login. Only the request's timer can end the call.
  peer::TdsPeer p(silent_login);
  testing::expect_timer_fires(kPassword, request("SELECT 1", settings_for(p)));
  // After the timer fires, the client must also have closed its connection.
  EXPECT_TRUE(p.wait_for_ended(1));
}

TEST(MssqlPeer, RefusesAHostilePeer) {
  struct Case {
    std::string name;
    peer::Response response;
    std::string_view text;
  };
  std::string tls_record("\x17\x03\x03\x00\x20", 5);
  tls_record += std::string(32, 'x');
  // Raw packet headers whose length fields disagree with what follows, as the two case names below
  // say.
  std::string short_header("\x04\x01\x00\x05\x00\x00\x01\x00", 8);
  std::string long_packet("\x04\x01\x10\x00\x00\x00\x01\x00", 8);
  long_packet += "\xFD";
  std::vector<Case> cases;
  // The response is cut after 12 bytes, inside the row.
  cases.push_back({"truncated token", peer::Response::cut(peer::Tokens().columns({{"a", Type::int_()}}).row({1}), 12),
                   "closed the connection"});
  cases.push_back({"unknown token", peer::Response(peer::Tokens().raw("\x42")), "unknown token 0x42"});
  cases.push_back(
      {"value past its column",
       peer::Response(peer::Tokens().columns({{"a", Type::nvarchar(4)}}).raw(std::string("\xD1\x00\x10", 3))),
       "longer than its column"});
  // An empty text matches any message, since find("") returns 0. These cases check only the kind
  // and the prefix.
  cases.push_back({"TLS where a packet belongs", peer::Response::wire_bytes(tls_record), ""});
  cases.push_back({"short packet length", peer::Response::wire_bytes(short_header), ""});
  cases.push_back({"packet longer than sent", peer::Response::wire_bytes(long_packet), ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TdsPeer p(answering([&](const peer::Request&) { return c.response; }));
    auto r = execute_sql_request(kPassword, request("SELECT a FROM t", settings_for(p)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::unknown) << r.error().message;
    // Which prefix appears depends on whether the stream broke before rows or after.
    EXPECT_TRUE(r.error().message.starts_with("Could not run the statement (unknown): ") ||
                r.error().message.starts_with("Could not read the result (unknown): "))
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
  }
  // With no TLS, the packet layer itself sees the TLS record.
  peer::Script plain = answering([&](const peer::Request&) { return peer::Response::wire_bytes(tls_record); });
  plain.encryption = peer::Encryption::not_supported;
  peer::TdsPeer p(plain);
  // The string has no password: the peer does not check one.
  const std::string dsn = "Server=127.0.0.1," + std::to_string(p.port()) + ";User Id=u;Encrypt=no";
  auto r = execute_sql_request({{"dsn", dsn}}, request("SELECT 1", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorKind::unknown,
                                     "Could not run the statement (unknown): the server sent TLS "
                                     "records where a TDS packet was expected"}));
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
  // The driver runs as its own process with an in-memory secret store, so the secret set below
  // exists only for this test.
  testing::DriverProcess driver({"--store=memory"});
  // The key joins the connection id conn-ms and the secret name password, which the sql_query call
  // below names through connectionId and secretKeys.
  ASSERT_TRUE(
      driver.call("set_secret", Json{{"key", "conn:conn-ms:password"}, {"value", "s3cret-pass"}}).contains("ok"));
  Json config = Json::object();
  for (const auto& [k, v] : settings_for(p)) config[k] = v;
  const Json reply = driver.call(
      "sql_query", Json{{"connectionId", "conn-ms"},
                        {"secretKeys", Json::array({"password"})},
                        {"request", Json{{"driver", "mssql"}, {"statement", "SELECT * FROM t"}, {"config", config}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The datetimeoffset value +02:00 comes back in UTC: 12:00 becomes 10:00 with +00:00, in ISO
  // form with a T.
  EXPECT_EQ(reply["ok"]["rows"], Json::parse(R"([{"at":"2024-05-01T10:00:00+00:00","id":1,"name":"Zoë"}])"));
  EXPECT_EQ(reply["ok"]["columns"], Json::parse(R"([{"name":"id","type":"Int4"},{"name":"name","type":"NVarchar"},)"
                                                R"({"name":"at","type":"DatetimeOffsetn"}])"));
  // The password from the vault reached the login unchanged.
  EXPECT_EQ(p.sessions().at(0).login->password, "s3cret-pass");
}

}  // namespace
}  // namespace velloran
