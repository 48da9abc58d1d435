/*
 * Builds the engines the SQL contract tests run against, each mapping a Scene to the statements to
 * send and supplying the settings and secrets for execute_sql_request. Postgres and MySQL use a
 * configured real server and return nullptr without one; SQLite uses a file in a temporary
 * directory; SQL Server is a scripted TDS peer. play has side effects: on a server it may create a
 * table, and on the peer it installs the script that answers, so it must run before its statements
 * are sent.
 */
#include "sql/sql_engines.hpp"

#include <sqlite3.h>

#include <map>

#include "support/tds_peer.hpp"
#include "support/temp_dir.hpp"

namespace velloran::testing {
namespace {

using Statements = std::map<Scene, std::vector<std::string>>;

// Resumes the search after the inserted value, so a value containing name is not replaced again;
// with name {t} and value t1, UPDATE {t} SET becomes UPDATE t1 SET.
std::string replaced(std::string text, std::string_view name, std::string_view value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// A real server: the scenes are statements; without_rows reads a table of
// one row that the engine makes for the case and drops after it.
class ServerEngine : public SqlEngine {
 public:
  ServerEngine(std::string driver, DbServer server, Statements statements)
      : driver_(std::move(driver)), server_(std::move(server)), statements_(std::move(statements)) {}
  // Drops the table only if play created one for without_rows, using the same server settings and
  // secrets.
  ~ServerEngine() override {
    if (!table_.empty()) run_setup(driver_, settings(), secrets(), {"DROP TABLE " + table_});
  }

  std::string driver() const override { return driver_; }
  SqlSettings settings() const override { return server_.settings(); }
  ConnectionSecrets secrets() const override { return server_.secrets(); }

  // The map's at throws std::out_of_range for a scene this engine has no statements for.
  std::vector<std::string> play(Scene scene) override {
    std::vector<std::string> out = statements_.at(scene);
    if (scene == Scene::without_rows) {
      // The table is created once, on the first without_rows play, and reused by later plays until
      // the engine is destroyed.
      if (table_.empty()) {
        table_ = unique_name("t");
        run_setup(driver_, settings(), secrets(),
                  {"CREATE TABLE " + table_ + " (id int)", "INSERT INTO " + table_ + " VALUES (1)"});
      }
      for (std::string& s : out) s = replaced(s, "{t}", table_);
    }
    return out;
  }

 private:
  std::string driver_;
  DbServer server_;
  Statements statements_;
  std::string table_;
};

class SqliteEngine : public SqlEngine {
 public:
  // Creates the file with a one-row table t that without_rows updates and reads; a failure is
  // recorded by EXPECT_EQ but construction goes on.
  SqliteEngine() : file_((dir_ / "contract.db").string()) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  std::string driver() const override { return "sqlite"; }
  SqlSettings settings() const override { return {{"file", file_}}; }
  ConnectionSecrets secrets() const override { return {}; }

  std::vector<std::string> play(Scene scene) override {
    // Recursive CTEs give a finite and an endless count; hex of 50 000 zero bytes gives the 100
    // 000-character rows of wide_rows, and counting the endless series never finishes, so only the
    // timer stops long_statement.
    static const Statements statements = {
        {Scene::three_rows,
         {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) SELECT x FROM n"}},
        {Scene::endless_rows, {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n"}},
        {Scene::wide_rows, {"SELECT hex(zeroblob(50000)) AS big FROM (VALUES (1), (2), (3))"}},
        {Scene::long_statement,
         {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n"}},
        {Scene::syntax_error, {"SELEC 1"}},
        {Scene::secret_in_error, {"SELECT * FROM \"fake-secret-1234\""}},
        {Scene::secret_in_rows, {"SELECT 'a fake-secret-1234 b' AS \"fake-secret-1234\", 'tiny' AS tiny"}},
        {Scene::without_rows, {"UPDATE t SET id = 2", "SELECT id FROM t WHERE id > 100"}},
    };
    return statements.at(scene);
  }

 private:
  TempDir dir_;
  std::string file_;
};

namespace tds = testing::tds;

// Wraps the reply function in a Script, leaving its other fields, such as the login reply, at
// their defaults.
tds::Script answering(std::function<tds::Response(const tds::Request&)> on_request) {
  tds::Script script;
  script.on_request = std::move(on_request);
  return script;
}

// SQL Server as the scripted peer: each scene is a script, the statements
// only what the client sends. The peer's certificate is trusted by the
// settings; checking it is SQL Server's own case.
class MssqlEngine : public SqlEngine {
 public:
  std::string driver() const override { return "mssql"; }
  SqlSettings settings() const override {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(peer_.port())},
            {"user", "app"},
            {"database", "sales"},
            {"trustServerCertificate", "true"}};
  }
  ConnectionSecrets secrets() const override { return {{"password", "s3cret-pass"}}; }

  std::vector<std::string> play(Scene scene) override {
    using tds::Type;
    switch (scene) {
      case Scene::three_rows:
        peer_.set_script(answering([](const tds::Request&) -> tds::Response {
          return tds::Tokens()
              .columns({{"x", Type::int_()}})
              .row({1})
              .row({2})
              .row({3})
              .done_in_proc(tds::kDoneCount, 3)
              .end_rpc();
        }));
        return {"SELECT x FROM three"};
      case Scene::endless_rows:
        // Three rows and part of a fourth, then nothing: a client that read
        // past the rows it keeps would wait for the timer.
        peer_.set_script(answering([](const tds::Request&) {
          tds::Tokens t;
          t.columns({{"x", Type::int_()}}).row({1}).row({2}).row({3});
          // three is the byte length through the third row; cutting two bytes after it leaves the
          // fourth row partial, so a client that reads only up to the third row, to learn of
          // truncation, never meets the cut.
          const std::size_t three = t.bytes().size();
          t.row({4}).row({5}).done(tds::kDoneCount, 5);
          tds::Response r = t;
          r.cut_after = three + 2;
          r.end = tds::Response::End::silent;
          return r;
        }));
        return {"SELECT x FROM endless"};
      case Scene::wide_rows:
        // Three rows of 100 000 characters with no done token, then silence: the client must stop
        // on its byte budget and not wait for the result to end.
        peer_.set_script(answering([](const tds::Request&) {
          tds::Tokens t;
          t.columns({{"big", Type::nvarchar_max()}});
          for (char c : {'a', 'b', 'c'}) t.row({std::string(100'000, c)});
          tds::Response r = t;
          r.end = tds::Response::End::silent;
          return r;
        }));
        return {"SELECT big FROM wide"};
      case Scene::long_statement:
        // The peer never answers, so only the statement timer ends the call.
        peer_.set_script(answering([](const tds::Request&) { return tds::Response::silence(); }));
        return {"WAITFOR DELAY '01:00'"};
      case Scene::syntax_error:
        peer_.set_script(answering([](const tds::Request&) {
          // The server's error text is what the contract expects back as the message.
          return tds::Tokens().error(102, "Incorrect syntax near 'SELEC'.", 15).done_proc(tds::kDoneError);
        }));
        return {"SELEC 1"};
      case Scene::secret_in_error:
        peer_.set_script(answering([](const tds::Request&) {
          // The error text echoes the secret, so the client must redact it.
          return tds::Tokens().error(208, "Invalid object name 'fake-secret-1234'.").done_proc(tds::kDoneError);
        }));
        return {"SELECT * FROM [fake-secret-1234]"};
      case Scene::secret_in_rows:
        peer_.set_script(answering([](const tds::Request&) {
          return tds::Tokens()
              .columns({{"fake-secret-1234", Type::nvarchar(40)}, {"tiny", Type::nvarchar(10)}})
              .row({"a fake-secret-1234 b", "tiny"})
              .done_in_proc(tds::kDoneCount, 1)
              .end_rpc();
        }));
        return {"SELECT 'a fake-secret-1234 b' AS [fake-secret-1234], 'tiny' AS tiny"};
      case Scene::without_rows:
        // The first parameter holds the statement text; the UPDATE gets only a row count, the
        // SELECT an info message and a column list with no rows.
        peer_.set_script(answering([](const tds::Request& q) {
          tds::Tokens t;
          if (q.params.at(0).text().starts_with("UPDATE")) {
            t.done_in_proc(tds::kDoneCount, 1);
          } else {
            t.info(0, "a message").columns({{"id", Type::int_()}}).done_in_proc(tds::kDoneCount, 0);
          }
          return t.end_rpc();
        }));
        return {"UPDATE t SET id = 2", "SELECT id FROM t WHERE id > 100"};
      case Scene::wrong_login: {
        tds::Script refuse;
        // The login itself is refused, so no request script is needed.
        refuse.login.kind = tds::LoginReply::Kind::refuse;
        peer_.set_script(refuse);
        return {"SELECT 1"};
      }
    }
    // Reached only for a Scene value outside the cases above, with no script installed.
    return {};
  }

  void check_after() override {
    // Waits for as many ended sessions as the peer has seen, so a connection the client left open
    // fails the case.
    EXPECT_TRUE(peer_.wait_for_ended(peer_.sessions().size())) << "the client left a connection open";
  }

 private:
  tds::TdsPeer peer_;
};

}  // namespace

// Returns nullptr without a configured Postgres server, which makes the contract skip this engine.
std::unique_ptr<SqlEngine> postgres_engine() {
  auto server = postgres_server();
  if (!server) return nullptr;
  return std::make_unique<ServerEngine>(
      "postgres", *server,
      Statements{
          {Scene::three_rows, {"SELECT x FROM generate_series(1, 3) AS x"}},
          // A set-returning function in the select list streams its rows.
          {Scene::endless_rows, {"SELECT generate_series(1, 100000000) AS x"}},
          {Scene::wide_rows, {"SELECT repeat('x', 100000) AS big FROM generate_series(1, 3)"}},
          {Scene::long_statement, {"SELECT pg_sleep(30)"}},
          {Scene::syntax_error, {"SELEC 1"}},
          {Scene::secret_in_error, {"SELECT * FROM \"fake-secret-1234\""}},
          {Scene::secret_in_rows, {"SELECT 'a fake-secret-1234 b' AS \"fake-secret-1234\", 'tiny' AS tiny"}},
          {Scene::without_rows, {"UPDATE {t} SET id = 2", "SELECT id FROM {t} WHERE id > 100", "-- only a comment"}},
          {Scene::wrong_login, {"SELECT 1"}},
      });
}

// Like Postgres with MariaDB spellings; without_rows has no comment-only statement here.
std::unique_ptr<SqlEngine> mysql_engine() {
  auto server = mysql_server();
  if (!server) return nullptr;
  // seq_1_to_N is MariaDB's sequence engine: rows made as they are read.
  return std::make_unique<ServerEngine>(
      "mysql", *server,
      Statements{
          {Scene::three_rows, {"SELECT seq AS x FROM seq_1_to_3"}},
          {Scene::endless_rows, {"SELECT seq AS x FROM seq_1_to_100000000"}},
          {Scene::wide_rows, {"SELECT REPEAT('x', 100000) AS big FROM seq_1_to_3"}},
          {Scene::long_statement, {"SELECT SLEEP(30)"}},
          {Scene::syntax_error, {"SELEC 1"}},
          {Scene::secret_in_error, {"SELECT `fake-secret-1234`"}},
          {Scene::secret_in_rows, {"SELECT 'a fake-secret-1234 b' AS `fake-secret-1234`, 'tiny' AS tiny"}},
          {Scene::without_rows, {"UPDATE {t} SET id = 2", "SELECT id FROM {t} WHERE id > 100"}},
          {Scene::wrong_login, {"SELECT 1"}},
      });
}

// These two engines need no outside server, so they are always built.
std::unique_ptr<SqlEngine> sqlite_engine() { return std::make_unique<SqliteEngine>(); }

std::unique_ptr<SqlEngine> mssql_engine() { return std::make_unique<MssqlEngine>(); }

}  // namespace velloran::testing
