/*
 * Runs SQLite requests through execute_sql_request against a fresh file that each test builds with
 * sqlite3 directly: table t, five rows, columns covering several declared types. The cases check
 * how values decode and bind, the order of the reply text, and which file names open. They also
 * check how unusable files are reported with secrets hidden, the build options, waiting on a lock,
 * and which driver names are accepted.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "sql/sql_test_support.hpp"
#include "support/temp_dir.hpp"
#include "util/quoted_value.hpp"

namespace velloran {
namespace {

using testing::reply_text;
using testing::sql_request;

// Each test gets its own directory under the temporary directory, named through unique_name and
// removed in TearDown.
class SqliteQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / testing::unique_name("velloran-sqlite");
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "test.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    // Only the first row fills b, d and n; the other four leave them NULL, and flag is 1 only in
    // row 1.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, d DATETIME, flag BOOLEAN, n NUMERIC);"
                           "INSERT INTO t VALUES (1, 0.5, 'a', x'00ff', '2024-05-01 10:00:00', 1, 12.5),"
                           "(2, 1.5, 'b', NULL, NULL, 0, NULL), (3, 2.5, 'c', NULL, NULL, 0, NULL),"
                           "(4, 3.5, 'd', NULL, NULL, 0, NULL), (5, 4.5, 'e', NULL, NULL, 0, NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // remove_all also takes away files the tests add, such as notes.txt.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Queries the fixture's file with no secrets; params is a JSON object text.
  std::expected<SqlResult, CommandError> query(std::string statement, std::string_view params = "{}") {
    return execute_sql_request({}, sql_request("sqlite", std::move(statement), {{"file", file_}}, params));
  }

  std::filesystem::path dir_;
  std::string file_;
};

// Values follow their storage class, not the declared type: blobs and text with invalid UTF-8 come
// out as base64, flag stays 1, and 1e999 overflows to infinity, written as null. A column's type
// is its declared type, or else the storage class of its value. A duplicate name keeps the last
// value in the row, but both columns are listed.
TEST_F(SqliteQuery, DecodesByStorageClass) {
  auto r = query(
      "SELECT i, r, s, b, d, flag, n, CAST(x'ff' AS TEXT) AS bad, NULL AS nul, 1e999 AS inf, "
      "i + 1 AS expr, 'x' AS dup, 'y' AS dup FROM t WHERE i = 1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0),
            R"({"b":"AP8=","bad":"/w==","d":"2024-05-01 10:00:00","dup":"y","expr":2,"flag":1,"i":1,"inf":null,)"
            R"("n":12.5,"nul":null,"r":0.5,"s":"a"})");
  EXPECT_EQ(testing::column_types(*r),
            (std::vector<std::string>{"i:INTEGER", "r:REAL", "s:TEXT", "b:BLOB", "d:DATETIME", "flag:BOOLEAN",
                                      "n:NUMERIC", "bad:TEXT", "nul:NULL", "inf:REAL", "expr:INTEGER", "dup:TEXT",
                                      "dup:TEXT"}));
}

// The reply has rows, rowCount, truncated, columns and durationMs in that order. Each row's
// members are sorted by name while columns keep the statement's order. durationMs varies, so it is
// checked as the suffix and cut off.
TEST_F(SqliteQuery, WritesTheReplyInItsOrder) {
  auto r = query("SELECT s AS b, i AS a FROM t WHERE i <= 2 ORDER BY i");
  ASSERT_TRUE(r);
  std::string text = reply_text(*r);
  const std::string duration = ",\"durationMs\":" + std::to_string(r->duration_ms) + "}";
  ASSERT_TRUE(text.ends_with(duration));
  EXPECT_EQ(text.substr(0, text.size() - duration.size()),
            R"({"rows":[{"a":1,"b":"a"},{"a":2,"b":"b"}],"rowCount":2,"truncated":false,)"
            R"("columns":[{"name":"b","type":"TEXT"},{"name":"a","type":"INTEGER"}])");
}

// The quote-laden string comes back as plain text, and t still exists afterwards.
// 9007199254740993, above 2^53, is kept exactly; 1.0 stays a float, true binds as 1, and null
// binds as SQL NULL.
TEST_F(SqliteQuery, BindsValuesWithoutSplicingThem) {
  auto r = query("SELECT :s AS s, :i AS i, :f AS f, :t AS t, :n AS n, typeof(:n) AS nt",
                 R"({"s": "x'); DROP TABLE t; --", "i": 9007199254740993, "f": 1.0, "t": true, "n": null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.at(0), R"({"f":1.0,"i":9007199254740993,"n":null,"nt":"null","s":"x'); DROP TABLE t; --","t":1})");
  EXPECT_TRUE(query("SELECT count(*) AS c FROM t"));
}

// A file that cannot be opened, or is no database, is named as the
// connection gave it: the connection's secrets hidden, a long name cut.
TEST_F(SqliteQuery, AFileThatCannotBeUsedIsNamed) {
  // A directory cannot be opened as a database, so this is a connect error that quotes the name as
  // JSON text.
  const std::string folder = dir_.string();
  auto r = execute_sql_request({}, sql_request("sqlite", "SELECT 1", {{"file", folder}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Could not connect to the database (connect): unable to open database file " + write_json(Json(folder)));

  // A 4096-byte text file opens, but the first statement finds it is no database. The result is a
  // statement error of kind unknown, not a connect error.
  const std::string text = (dir_ / "notes.txt").string();
  testing::write_file(text, std::string(4096, 'n'));
  r = execute_sql_request({}, sql_request("sqlite", "SELECT * FROM t", {{"file", text}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorKind::unknown,
                                     "Could not run the statement (unknown): file is not a "
                                     "database " +
                                         write_json(Json(text))}));

  // The secret is hidden whole although the name's cut falls inside it.
  const std::string secret = "fake-secret-" + std::string(400, 'k');
  // The 400-character secret pushes the name past the cut. The end check shows the tail after the
  // secret survives, and the find shows no piece of the secret remains.
  const std::string with_secret = (dir_ / ("missing-" + secret + ".db")).string();
  r = execute_sql_request({{"password", secret}}, sql_request("sqlite", "SELECT 1", {{"file", with_secret}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with("-[redacted].db\"")) << r.error().message;
  EXPECT_EQ(r.error().message.find("fake-secret"), std::string::npos);

  // Two 250-character components make a name over 500 characters. The message ends with
  // quoted_value's form of it and stays under 400 characters in all.
  const std::string long_name = (dir_ / std::string(250, 'm') / std::string(250, 'm')).string();
  r = execute_sql_request({}, sql_request("sqlite", "SELECT 1", {{"file", long_name}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with(write_json(Json(quoted_value(long_name))))) << r.error().message;
  EXPECT_LT(r.error().message.size(), 400u);
}

// Only an existing file opens: a missing one is a connect error, and the file is not created.
TEST_F(SqliteQuery, OpensOnlyExistingFilesAndPrivateMemory) {
  const std::string missing = (dir_ / "missing.db").string();
  auto r = execute_sql_request({}, sql_request("sqlite", "SELECT 1", {{"file", missing}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{ErrorKind::connect,
                                     "Could not connect to the database (connect): unable to open database file " +
                                         write_json(Json(missing))}));
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A NUL byte would cut the name short and open another file.
  auto cut = execute_sql_request({},
                                 sql_request("sqlite", "SELECT 1", {{"file", file_ + std::string(1, '\0') + ".x"}}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), (CommandError{ErrorKind::connect,
                                       "Could not connect to the database (connect): the path contains a NUL byte"}));

  // A file name, not memory: it is not created either.
  auto upper = execute_sql_request({}, sql_request("sqlite", "SELECT 1", {{"file", (dir_ / ":MEMORY:").string()}}));
  EXPECT_FALSE(upper);

  // Nothing outlives a call, so every in-memory database starts empty.
  for (const char* name : {" :memory: ", "file::memory:", "sqlite::memory:"}) {
    // Each spelling, the spaced one included, opens an in-memory database: the table made in one
    // call is missing in the next.
    auto made = execute_sql_request({}, sql_request("sqlite",
                                                    "CREATE TABLE m(x); INSERT INTO m VALUES (1); "
                                                    "SELECT x FROM m",
                                                    {{"file", name}}));
    ASSERT_TRUE(made) << name << ": " << made.error().message;
    EXPECT_EQ(made->row_count, 1u);
    auto gone = execute_sql_request({}, sql_request("sqlite", "SELECT x FROM m", {{"path", name}}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Could not run the statement (unknown): no such table: m");
  }

  // URI file names are honoured.
  auto read_only = execute_sql_request({}, sql_request("sqlite", "DELETE FROM t",
                                                       {{"file", "file:" + file_ + "?mode=ro"}}));
  // mode=ro lets the file open, and the write fails only when the statement runs.
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().message, "Could not run the statement (unknown): attempt to write a readonly database");
}

TEST_F(SqliteQuery, IsBuiltWithTheExpectedOptions) {
  auto r = query("SELECT sqlite_version() AS v, group_concat(compile_options, ' ') AS o FROM pragma_compile_options");
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::row(*r, 0)["v"], "3.46.0");
  const std::string options = testing::row(*r, 0)["o"];
  for (const char* o :
       {"ENABLE_FTS3", "ENABLE_FTS4", "ENABLE_FTS5", "ENABLE_RTREE", "ENABLE_STAT4", "ENABLE_COLUMN_METADATA",
        "ENABLE_DBSTAT_VTAB", "THREADSAFE=1", "USE_URI", "DEFAULT_FOREIGN_KEYS"}) {
    EXPECT_NE(options.find(o), std::string::npos) << o;
  }
  auto fk = execute_sql_request({}, sql_request("sqlite",
                                                "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                                                "CREATE TABLE c(p REFERENCES p(id)); INSERT INTO c VALUES (5)",
                                                {{"file", ":memory:"}}));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().message, "Could not run the statement (unknown): FOREIGN KEY constraint failed");
}

// Another connection holds an exclusive lock for about 300 ms. The query waits instead of failing
// at once, so it succeeds only if the busy time-out outlasts that hold, and it takes at least 250
// ms.
TEST_F(SqliteQuery, WaitsForALockUpToTheBusyTimeOut) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = query("SELECT count(*) AS c FROM t");
  // Joined and closed before the result is checked, so the holder has committed and been closed
  // even when the query failed.
  release.join();
  sqlite3_close(holder);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::row(*r, 0)["c"], 5);
  EXPECT_GE(r->duration_ms, 250u);
}

// Trimming also removes the ideographic space U+3000, and case is ignored. The empty and blank
// names are refused as config errors.
TEST(CheckSqlDriver, AcceptsTheFourDriversInAnyCase) {
  EXPECT_EQ(check_sql_driver(" PostgreS \u3000").value(), SqlDriver::postgres);
  EXPECT_EQ(check_sql_driver("MySQL").value(), SqlDriver::mysql);
  EXPECT_EQ(check_sql_driver("mssql").value(), SqlDriver::mssql);
  EXPECT_EQ(check_sql_driver("sqlite").value(), SqlDriver::sqlite);
  for (const char* bad : {"postgresql", "", "  "}) {
    auto d = check_sql_driver(bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::config);
  }
  EXPECT_EQ(check_sql_driver(" PostgreSQL ").error().message,
            "The Corvek Velloran desktop host cannot execute the SQL driver \"postgresql\": expected one of "
            "postgres, mysql, mssql, sqlite.");
  // SQL Server passes the check and reaches its own configuration.
  auto mssql = execute_sql_request({}, sql_request("mssql", "SELECT 1", {}));
  ASSERT_FALSE(mssql);
  EXPECT_EQ(mssql.error(), config_error("This SQL connection declares no host. Set the connection's host, or store "
                                        "a dsn secret."));
}

}  // namespace
}  // namespace velloran
