#include "sql/sql_query.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "commands/redaction.hpp"
#include "sql/engine.hpp"
#include "sql/limits.hpp"
#include "sql/named_params.hpp"
#include "sql/run_query.hpp"
#include "sql/sql_errors.hpp"
#include "util/quoted_value.hpp"
#include "util/task_pool.hpp"
#include "util/unicode.hpp"
#include "vault/connection_secrets.hpp"

namespace velloran {
namespace {

std::string unknown_driver(std::string_view driver) {
  return fmt::format(
      "The Corvek Velloran desktop host cannot execute the SQL driver \"{}\": expected one of postgres, mysql, "
      "mssql, sqlite.",
      quoted_value(driver));
}

std::string timed_out(std::uint64_t timeout_ms) {
  return fmt::format("The statement did not complete within the effective statementTimeoutMs of {} ms and was aborted.",
                     timeout_ms);
}

PlaceholderStyle placeholder_style(SqlDriver driver) {
  switch (driver) {
    case SqlDriver::postgres: return PlaceholderStyle::numbered_dollar;
    case SqlDriver::mssql: return PlaceholderStyle::numbered_at;
    case SqlDriver::mysql:
    case SqlDriver::sqlite: break;
  }
  return PlaceholderStyle::question_mark;
}

// The execution step and the command meet here. The step runs on a task of
// its own; when the timer fires first, the command replies at once and the
// step, woken by the abort, drops its connection and ends by itself.
struct Execution {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<EngineResult> result;
  ExecutionAbort abort;
};

// Every execution step that is still running. A step that its timer
// abandoned ends by itself soon after, but the process may end first; then
// the steps are told to stop and given a moment, so that no driver is still
// inside a library (OpenSSL above all) while the process tears it down.
class RunningExecutions {
 public:
  static RunningExecutions& instance() {
    static RunningExecutions* const running = [] {
      // OpenSSL cleans up at exit; set up first, its clean-up runs after
      // the wait registered here.
      OPENSSL_init_ssl(0, nullptr);
      auto* r = new RunningExecutions;  // never destroyed: late steps still reach it
      std::atexit([] { instance().stop_all(); });
      return r;
    }();
    return *running;
  }

  void add(const std::shared_ptr<Execution>& e) {
    const std::lock_guard lock(mutex_);
    running_.insert(e);
  }
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return running_.size();
  }
  void remove(const std::shared_ptr<Execution>& e) {
    const std::lock_guard lock(mutex_);
    running_.erase(e);
    if (running_.empty()) idle_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kExitWait{2};

  void stop_all() {
    std::unique_lock lock(mutex_);
    for (const auto& e : running_) e->abort.fire();
    idle_.wait_for(lock, kExitWait, [&] { return running_.empty(); });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<Execution>> running_;
};

struct Timed {
  std::optional<EngineResult> result;  // nothing when the timer fired first
  std::uint64_t duration_ms = 0;
};

Timed run_with_timer(const SqlLimits& limits, SqlDriver driver, PreparedSqlStatement statement,
                     const SqlSettings& settings, const ConnectionSecrets& secrets) {
  auto execution = std::make_shared<Execution>();
  const auto start = std::chrono::steady_clock::now();
  RunningExecutions& running = RunningExecutions::instance();
  running.add(execution);
  try {
    TaskPool::shared().spawn([execution, limits, driver, statement = std::move(statement), settings, secrets,
                              &running] {
      EngineResult result = run_sql_query(limits, driver, statement, settings, secrets, execution->abort);
      {
        const std::lock_guard lock(execution->mutex);
        execution->result = std::move(result);
        execution->done.notify_all();
      }
      running.remove(execution);
    });
  } catch (const std::exception&) {
    running.remove(execution);
    return Timed{EngineResult(std::unexpected(run_failure(FailureChain{"no worker thread could be started", {}}))), 0};
  }
  std::unique_lock lock(execution->mutex);
  // A result that is there when the timer fires still wins.
  const bool finished = execution->done.wait_until(lock, start + std::chrono::milliseconds(limits.statement_timeout_ms),
                                                   [&] { return execution->result.has_value(); });
  Timed out;
  if (finished) out.result = std::move(execution->result);
  lock.unlock();
  if (!finished) execution->abort.fire();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  out.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return out;
}

// Redaction of the rows, which arrive as JSON text: a row whose text holds
// none of the secrets in their escaped JSON form holds none in any name or
// value and is left as it is; any other is read back, redacted (string
// values at any depth, and the member names of the row object itself, where
// two names that redact alike keep the later member) and written again.
class RowRedaction {
 public:
  explicit RowRedaction(std::span<const std::string> secrets) : secrets_(secrets) {
    for (const std::string& s : secrets) {
      if (s.size() < kMinRedactedSecretBytes) continue;
      const std::string quoted = write_json(Json(s));
      escaped_.push_back(quoted.substr(1, quoted.size() - 2));
    }
  }
  bool active() const { return !escaped_.empty(); }

  // The row's redacted text, or nothing when it holds no secret.
  std::optional<std::string> apply(std::string_view row) const {
    const bool holds = std::ranges::any_of(escaped_, [&](const std::string& e) { return row.find(e) != row.npos; });
    if (!holds) return std::nullopt;
    // The text is this program's own, one level deeper than any JSON value
    // it read; the library's parser takes it whole.
    Json value = Json::parse(row, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) {
      return redact_secrets(row, escaped_);  // cannot happen; never leave a secret
    }
    redact_secrets_in_json(value, secrets_);
    Json renamed = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) renamed[redact_secrets(it.key(), secrets_)] = std::move(*it);
    return write_json(renamed);
  }

 private:
  std::span<const std::string> secrets_;
  std::vector<std::string> escaped_;
};

}  // namespace

std::expected<SqlResult, CommandError> sql_query(ConnectionSecrets secrets,
                                                 std::optional<std::string> /*connection_id*/,
                                                 std::vector<std::string> /*secret_keys*/, SqlRequestDto request) {
  return execute_sql_request(secrets, request);
}

std::size_t running_sql_executions() { return RunningExecutions::instance().count(); }

std::expected<SqlDriver, CommandError> check_sql_driver(std::string_view driver) {
  const std::string name = to_lower_ascii(trim_white_space(driver));
  if (name == "postgres") return SqlDriver::postgres;
  if (name == "mysql") return SqlDriver::mysql;
  if (name == "mssql") return SqlDriver::mssql;
  if (name == "sqlite") return SqlDriver::sqlite;
  return std::unexpected(config_error(unknown_driver(name)));
}

std::expected<SqlResult, CommandError> execute_sql_request(const ConnectionSecrets& secrets,
                                                           const SqlRequestDto& request) {
  const std::vector<std::string> redaction = redaction_list(secrets);
  auto fail = [&](CommandError e) { return std::unexpected(redact_error(std::move(e), redaction)); };

  auto driver = check_sql_driver(request.driver);
  if (!driver) return fail(std::move(driver.error()));
  const SqlLimits limits = effective_sql_limits(request);
  auto statement = prepare_sql_statement(request.statement, request.params, placeholder_style(*driver));
  if (!statement) return fail(std::move(statement.error()));

  Timed timed = run_with_timer(limits, *driver, std::move(*statement), request.config, secrets);
  if (!timed.result) return fail(CommandError{ErrorKind::timeout, timed_out(limits.statement_timeout_ms)});
  if (!*timed.result) return fail(std::move(timed.result->error()));

  QueryOutput& output = **timed.result;
  SqlResult result;
  result.rows = std::move(output.rows);
  result.columns = std::move(output.columns);
  result.truncated = output.truncated;
  result.row_count = result.rows.size();
  result.duration_ms = timed.duration_ms;
  if (const RowRedaction rows(redaction); rows.active()) {
    result.rows.rewrite([&](std::string_view row) { return rows.apply(row); });
    for (SqlColumn& c : result.columns) c.name = redact_secrets(c.name, redaction);
  }
  return result;
}

}  // namespace velloran
