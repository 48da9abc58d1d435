// The four SQL engines behind one face, for the cases every engine shares:
// PostgreSQL and MariaDB as the servers tools/dev/with-services.sh starts,
// SQLite on a file of the test's own, SQL Server as the scripted TDS peer.
// Each engine turns a scene (three rows, a statement that never ends, a
// server error that echoes a secret ...) into the statements that ask for it,
// scripting the peer where there is one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_test_support.hpp"

namespace velloran::testing {

// A stored secret that the scenes show in rows, column names and errors.
inline constexpr std::string_view kShownSecret = "fake-secret-1234";
// A stored secret too short to be redacted, shown as well.
inline constexpr std::string_view kShortSecret = "tiny";

enum class Scene {
  three_rows,       // a column x of 1, 2, 3
  endless_rows,     // x from 1 on, more rows than a call would ever read
  wide_rows,        // three rows of a column big, 100 000 characters each
  long_statement,   // runs far longer than any timer of the cases
  syntax_error,     // SELEC 1, refused by the server
  secret_in_error,  // an error whose text names kShownSecret
  secret_in_rows,   // a column named kShownSecret of "a <kShownSecret> b", and a column tiny of kShortSecret
  without_rows,     // statements that give no rows: a change and a query matching nothing
  wrong_login,      // a statement sent with a password the server refuses
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  virtual std::string driver() const = 0;
  // The connection's settings and secrets (host, port, user, database and
  // password for the servers; the file for SQLite).
  virtual SqlSettings settings() const = 0;
  virtual ConnectionSecrets secrets() const = 0;
  // Makes the engine ready for the scene and gives the statements that ask
  // for it (one, but for without_rows).
  virtual std::vector<std::string> play(Scene scene) = 0;
  // What the engine saw once a case is over (the peer: the client closed
  // every connection it opened).
  virtual void check_after() {}

  SqlRequestDto request(std::string statement) const { return sql_request(driver(), std::move(statement), settings()); }
};

// Null when the test server is not configured here.
std::unique_ptr<SqlEngine> postgres_engine();
std::unique_ptr<SqlEngine> mysql_engine();
// Always at hand: a file of the engine's own, a peer in the test process.
std::unique_ptr<SqlEngine> sqlite_engine();
std::unique_ptr<SqlEngine> mssql_engine();

}  // namespace velloran::testing
