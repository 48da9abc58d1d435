#include "sql/sqlite/sqlite_query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "sql/limits.hpp"
#include "sql/sqlite/sqlite_rows.hpp"
#include "util/c_string.hpp"

namespace velloran {
namespace {

bool is_memory_name(std::string_view file) {
  return file == ":memory:" || file == "file::memory:" || file == "sqlite::memory:";
}

struct Db {
  sqlite3* db = nullptr;
  const ExecutionAbort* abort = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    if (abort != nullptr) abort->set_interrupt(nullptr);  // waits for a running interrupt
    sqlite3_close_v2(db);
  }
};

struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt); }
};

// Waits for a lock held by another connection up to the busy time-out, in
// the growing steps SQLite itself uses, and gives up at once on an abort.
struct BusyWait {
  const ExecutionAbort* abort;
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point start;
};
int busy_wait(void* arg, int attempt) {
  auto* w = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) w->start = now;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - w->start);
  if (spent >= w->limit) return 0;
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int step = kSteps[std::min<std::size_t>(static_cast<std::size_t>(attempt), std::size(kSteps) - 1)];
  const auto pause = std::min(std::chrono::milliseconds(step), w->limit - spent);
  return w->abort->sleep_for(pause) ? 1 : 0;
}

FailureChain db_failure(sqlite3* db, int rc) {
  return FailureChain{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), {}};
}

// A failure that is about the file itself names it as the connection gave it.
CommandError about_the_file(CommandError error, int rc, std::string_view file, const ConnectionSecrets& secrets) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_NOTADB) return error;
  return naming(std::move(error), file, secrets);
}

void bind(sqlite3_stmt* stmt, int index, const SqlParamValue& v) {
  if (std::holds_alternative<SqlNull>(v)) {
    sqlite3_bind_null(stmt, index);
  } else if (const bool* flag = std::get_if<bool>(&v)) {
    sqlite3_bind_int64(stmt, index, *flag ? 1 : 0);  // no boolean storage class
  } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&v)) {
    sqlite3_bind_int64(stmt, index, *integer);
  } else if (const double* real = std::get_if<double>(&v)) {
    sqlite3_bind_double(stmt, index, *real);
  } else {
    const std::string& text = std::get<std::string>(v);
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
}

}  // namespace

EngineResult run_sqlite_query(const EngineCall& call) {
  auto file = sqlite_database_file(call.settings);
  if (!file) return std::unexpected(std::move(file.error()));
  if (has_nul(*file)) return std::unexpected(connect_failure(FailureChain{std::string(kPathHasNul), {}}));
  const bool memory = is_memory_name(*file);
  // Only a private in-memory database may be created; a missing file fails.
  // The connection stays on this thread (only the interrupt comes from
  // another, which SQLite allows), so it needs no lock of its own around
  // every call.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | (memory ? SQLITE_OPEN_CREATE : 0);
  Db db;
  const int opened = sqlite3_open_v2(memory ? ":memory:" : file->c_str(), &db.db, flags, nullptr);
  if (opened != SQLITE_OK) {
    return std::unexpected(about_the_file(connect_failure(db_failure(db.db, opened)), opened, *file, call.secrets));
  }
  sqlite3* handle = db.db;
  db.abort = &call.abort;
  call.abort.set_interrupt([handle] { sqlite3_interrupt(handle); });
  if (call.abort.fired()) return std::unexpected(abandoned_execution());
  BusyWait busy{&call.abort, std::chrono::milliseconds(call.limits.statement_timeout_ms), {}};
  sqlite3_busy_handler(handle, &busy_wait, &busy);

  auto failed = [&](int rc) -> CommandError {
    if (call.abort.fired()) return abandoned_execution();
    return about_the_file(run_failure(db_failure(handle, rc)), rc, *file, call.secrets);
  };

  QueryOutput out;
  RowAccumulator acc;
  std::uint64_t used = 0;
  std::size_t next_value = 0;
  const std::string& text = call.statement.text;
  const char* rest = text.c_str();
  const char* end = text.c_str() + text.size();
  // Each statement of the text in turn, its placeholders bound from the
  // values not used by the statements before it.
  while (rest < end) {
    Stmt stmt;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(handle, rest, static_cast<int>(end - rest), &stmt.stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(failed(rc));
    rest = tail != nullptr ? tail : end;
    if (stmt.stmt == nullptr) continue;  // only white space or comments
    const int params = sqlite3_bind_parameter_count(stmt.stmt);
    for (int i = 1; i <= params && next_value < call.statement.values.size(); ++i) {
      bind(stmt.stmt, i, call.statement.values[next_value++]);
    }
    std::optional<RowWriter> writer;  // for the columns of this statement
    for (;;) {
      const int step = sqlite3_step(stmt.stmt);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return std::unexpected(failed(step));
      if (out.columns.empty()) {
        const int count = sqlite3_column_count(stmt.stmt);
        for (int i = 0; i < count; ++i) {
          const char* name = sqlite3_column_name(stmt.stmt, i);
          out.columns.push_back(SqlColumn{
              name != nullptr ? name : "",
              sqlite_type_name(sqlite3_column_decltype(stmt.stmt, i), sqlite3_column_type(stmt.stmt, i))});
        }
      }
      if (!writer) {
        std::vector<std::string> names;
        for (int i = 0; i < sqlite3_column_count(stmt.stmt); ++i) {
          const char* name = sqlite3_column_name(stmt.stmt, i);
          names.emplace_back(name != nullptr ? name : "");
        }
        writer.emplace(names);
      }
      if (!collect_rows_with_limits(acc, used, sqlite_row_to_json(*writer, stmt.stmt), call.limits)) {
        out.rows = std::move(acc.rows);
        out.truncated = true;
        return out;
      }
    }
  }
  out.rows = std::move(acc.rows);
  out.truncated = acc.truncated;
  return out;
}

}  // namespace velloran
