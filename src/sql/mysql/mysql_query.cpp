#include "sql/mysql/mysql_query.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "sql/limits.hpp"
#include "sql/mysql/mysql_auth_methods.hpp"
#include "sql/mysql/mysql_options.hpp"
#include "sql/mysql/mysql_rows.hpp"
#include "sql/mysql/mysql_tls_guard.hpp"
#include "util/tls_roots.hpp"

namespace velloran {
namespace {

// ---- waiting: the driver's socket waits go through the call's abort --------
//
// Connector/C waits for its socket through the hook below, which also wakes
// on the abort. Reads inside TLS block in the socket itself, though, so the
// abort also shuts the socket down, which ends any blocked read or write at
// once (the descriptor stays open until the connection is closed).
class AbortScope {
 public:
  explicit AbortScope(const ExecutionAbort& a) : abort_(a) {
    current_ = this;
    abort_.set_interrupt([this] {
      const int fd = socket_.load();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~AbortScope() { release(); }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

  // Before the connection closes its socket.
  void release() {
    if (current_ != this) return;
    abort_.set_interrupt(nullptr);  // waits for a running interrupt
    current_ = nullptr;
  }

  static AbortScope* current() { return current_; }
  const ExecutionAbort& abort() const { return abort_; }
  void saw_socket(int fd) { socket_.store(fd); }

 private:
  const ExecutionAbort& abort_;
  std::atomic<int> socket_{-1};
  static thread_local AbortScope* current_;
};
thread_local AbortScope* AbortScope::current_ = nullptr;

bool aborted() { return AbortScope::current() != nullptr && AbortScope::current()->abort().fired(); }

// Connector/C's wait for its socket; it answers as poll() would.
int wait_io(my_socket fd, my_bool is_read, int timeout_ms) {
  AbortScope* scope = AbortScope::current();
  if (scope == nullptr) return 1;
  scope->saw_socket(fd);
  switch (scope->abort().wait_fd(fd, is_read != 0, timeout_ms)) {
    case ExecutionAbort::Wait::ready: return 1;
    case ExecutionAbort::Wait::timed_out: return 0;
    case ExecutionAbort::Wait::aborted: break;
  }
  errno = ECANCELED;
  return -1;
}

// ---- the connection and the statement ---------------------------------------

struct Session {
  MYSQL* mysql = nullptr;
  MYSQL_STMT* stmt = nullptr;
  MYSQL_RES* meta = nullptr;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The connection goes first, so that closing the statement does not read
  // the rest of a result that the limits stopped.
  ~Session() {
    if (AbortScope* scope = AbortScope::current()) scope->release();
    if (meta != nullptr) mysql_free_result(meta);
    if (mysql != nullptr) mysql_close(mysql);
    if (stmt != nullptr) mysql_stmt_close(stmt);
  }
};

// The library's own text when it refuses a server's request for a local
// file (it then sends the end of the file at once, and nothing of it).
constexpr std::string_view kLibraryRefusedLocalFile = "Load data local infile forbidden";

bool refused_local_file(unsigned error, const char* text) {
  return error == CR_UNKNOWN_ERROR && text == kLibraryRefusedLocalFile;
}
bool refused_local_file(MYSQL* m) { return refused_local_file(mysql_errno(m), mysql_error(m)); }

FailureChain connection_failure(MYSQL* m) {
  if (refused_local_file(m)) return FailureChain{kMysqlLocalFileRefused, {}};
  FailureChain f{mysql_error(m), {}};
  // The driver's text for a name it could not resolve says so only by its
  // error number.
  if (mysql_errno(m) == CR_UNKNOWN_HOST) f.causes.emplace_back("the host name could not be resolved");
  return f;
}
// An error the server raises while rows stream (a KILL QUERY, say) reaches
// the connection handle alone: its text is taken from there when the
// statement handle has none.
FailureChain statement_failure(const Session& s) {
  if (const char* text = mysql_stmt_error(s.stmt); text != nullptr && *text != '\0') {
    if (refused_local_file(mysql_stmt_errno(s.stmt), text)) return FailureChain{kMysqlLocalFileRefused, {}};
    return FailureChain{text, {}};
  }
  return connection_failure(s.mysql);
}

bool requires_tls(TlsMode mode) {
  return mode != TlsMode::disable && mode != TlsMode::allow && mode != TlsMode::prefer;
}

std::expected<void, std::string> set_tls(MYSQL* m, const MysqlConnectOptions& o) {
  const my_bool on = 1;
  switch (o.ssl_mode) {
    case TlsMode::disable: return {};
    case TlsMode::allow:  // not read for MySQL, which takes it for prefer
    case TlsMode::prefer:
      // TLS whenever the server offers it, without checking its certificate.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      return {};
    case TlsMode::require: mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on); break;
    case TlsMode::verify_ca:
    case TlsMode::verify_full: {
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      const std::string ca = o.ssl_ca.value_or(system_root_certificates());
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca.c_str());
      if (o.ssl_mode == TlsMode::verify_full) mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
    }
  }
  // The library enforces TLS only together with the host name check.
  return guard_login_with_tls(m);
}

std::expected<void, CommandError> connect(Session& s, const MysqlConnectOptions& o) {
  if (auto ready = prepare_mysql_client(); !ready) {
    return std::unexpected(connect_failure(FailureChain{std::move(ready.error()), {}}));
  }
  s.mysql = mysql_init(nullptr);
  if (s.mysql == nullptr) return std::unexpected(connect_failure(FailureChain{"out of memory", {}}));
  MYSQL* m = s.mysql;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" is a host name, not the local socket
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The session's time zone is UTC, so TIMESTAMP values read as UTC.
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // A server may not make the client send local files. The option is read
  // as an unsigned int.
  const unsigned no_local_files = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &wait_io);
  if (auto tls = set_tls(m, o); !tls) return std::unexpected(connect_failure(FailureChain{tls.error(), {}}));
  const char* db = o.database ? o.database->c_str() : nullptr;
  const char* password = o.password ? o.password->c_str() : nullptr;
  if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), password, db, o.port, nullptr, 0) == nullptr) {
    if (aborted()) return std::unexpected(abandoned_execution());
    return std::unexpected(connect_failure(connection_failure(m)));
  }
  // The guard keeps the login off a server without TLS; this holds the
  // statement back should a session still come up unencrypted (a server
  // too old to name authentication plugins never runs the guard).
  if (requires_tls(o.ssl_mode) && !session_is_encrypted(m)) {
    return std::unexpected(connect_failure(FailureChain{kMysqlSessionNotEncrypted, {}}));
  }
  return {};
}

CommandError after_connect_failure(FailureChain f) {
  if (aborted()) return abandoned_execution();
  return run_failure(f);
}

MyType column_type(const MYSQL_FIELD& f) {
  if (f.type == MYSQL_TYPE_STRING && (f.flags & ENUM_FLAG) != 0) return MyType::enum_;
  if (f.type == MYSQL_TYPE_STRING && (f.flags & SET_FLAG) != 0) return MyType::set;
  MARIADB_CONST_STRING format{};
  // MariaDB's JSON columns are text columns that its extended metadata names.
  if (mariadb_field_attr(&format, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.length == 4 &&
      std::memcmp(format.str, "json", 4) == 0) {
    return MyType::json;
  }
  switch (f.type) {
    case MYSQL_TYPE_TIMESTAMP2: return MyType::timestamp;
    case MYSQL_TYPE_DATETIME2: return MyType::datetime;
    case MYSQL_TYPE_TIME2: return MyType::time;
    default: return static_cast<MyType>(f.type);
  }
}

// One result column's buffers.
struct Slot {
  my_bool null = 0;
  my_bool error = 0;
  unsigned long length = 0;
  std::int64_t integer = 0;
  float real_float = 0;
  double real_double = 0;
  MYSQL_TIME time{};
  std::vector<char> bytes = std::vector<char>(256);
};

void bind_slot(const MyColumn& c, Slot& s, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  b.is_null = &s.null;
  b.error = &s.error;
  b.length = &s.length;
  switch (mysql_storage(c)) {
    case MyStorage::integer:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.integer;
      b.is_unsigned = c.is_unsigned ? 1 : 0;
      break;
    case MyStorage::real_float:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &s.real_float;
      break;
    case MyStorage::real_double:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.real_double;
      break;
    case MyStorage::time:
      b.buffer_type = c.type == MyType::newdate ? MYSQL_TYPE_DATE : static_cast<enum_field_types>(c.type);
      b.buffer = &s.time;
      break;
    case MyStorage::bytes:
    case MyStorage::none:
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = s.bytes.data();
      b.buffer_length = s.bytes.size();
      break;
  }
}

MyValue slot_value(const MyColumn& c, const Slot& s) {
  MyValue v;
  v.null = s.null != 0;
  switch (mysql_storage(c)) {
    case MyStorage::integer: v.integer = static_cast<std::uint64_t>(s.integer); break;
    case MyStorage::real_float: v.real = static_cast<double>(s.real_float); break;
    case MyStorage::real_double: v.real = s.real_double; break;
    case MyStorage::time:
      v.time = MyTime{s.time.year,   s.time.month,  s.time.day,         s.time.hour,
                      s.time.minute, s.time.second, s.time.second_part, s.time.neg != 0};
      break;
    case MyStorage::bytes:
    case MyStorage::none: v.bytes = std::string_view(s.bytes.data(), std::min<std::size_t>(s.length, s.bytes.size()));
  }
  return v;
}

struct Params {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> integers;
  std::vector<double> reals;
  std::vector<signed char> flags;
  std::vector<unsigned long> lengths;
};

Params bind_params(const std::vector<SqlParamValue>& values) {
  Params p;
  const std::size_t n = values.size();
  p.binds.resize(n);
  p.integers.resize(n);
  p.reals.resize(n);
  p.flags.resize(n);
  p.lengths.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = p.binds[i];
    std::memset(&b, 0, sizeof b);
    const SqlParamValue& v = values[i];
    if (std::holds_alternative<SqlNull>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const bool* flag = std::get_if<bool>(&v)) {
      p.flags[i] = *flag ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &p.flags[i];
    } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&v)) {
      p.integers[i] = *integer;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.integers[i];
    } else if (const double* real = std::get_if<double>(&v)) {
      p.reals[i] = *real;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.reals[i];
    } else {
      const std::string& text = std::get<std::string>(v);
      p.lengths[i] = text.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
      b.length = &p.lengths[i];
    }
  }
  return p;
}

// The rows read so far, of every result set.
struct Rows {
  QueryOutput out;
  RowAccumulator accepted;
  std::uint64_t used = 0;
};

enum class Reading { ended, stopped };

// Reads the rows of the statement's current result set, if it has one,
// until they end or the limits stop reading.
std::expected<Reading, CommandError> read_result_set(Session& s, const SqlLimits& limits, Rows& rows) {
  if (s.meta != nullptr) mysql_free_result(s.meta);
  s.meta = mysql_stmt_result_metadata(s.stmt);
  if (s.meta == nullptr) return Reading::ended;  // a result without rows
  const unsigned count = mysql_num_fields(s.meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(s.meta);
  std::vector<MyColumn> columns(count);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    MyColumn& c = columns[i];
    c.name.assign(f.name, f.name_length);
    c.type = column_type(f);
    c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    // The binary character set marks byte strings; text with a binary
    // collation carries the BINARY flag too but is still text.
    c.is_binary = (f.flags & BINARY_FLAG) != 0 && f.charsetnr == 63;
    c.type_name = mysql_type_name(c.type, c.is_unsigned, c.is_binary, f.length);
  }
  std::vector<Slot> slots(count);
  std::vector<MYSQL_BIND> binds(count);
  for (unsigned i = 0; i < count; ++i) bind_slot(columns[i], slots[i], binds[i]);
  if (count > 0 && mysql_stmt_bind_result(s.stmt, binds.data()) != 0) {
    return std::unexpected(after_connect_failure(statement_failure(s)));
  }

  std::vector<MyValue> values(count);
  std::vector<std::string> names;
  for (const MyColumn& c : columns) names.push_back(c.name);
  RowWriter writer(names);
  for (;;) {
    const int rc = mysql_stmt_fetch(s.stmt);
    if (rc == MYSQL_NO_DATA) return Reading::ended;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return std::unexpected(after_connect_failure(statement_failure(s)));
    bool grown = false;
    for (unsigned i = 0; i < count; ++i) {
      Slot& slot = slots[i];
      if (slot.null == 0 && binds[i].buffer_type == MYSQL_TYPE_BLOB && slot.length > slot.bytes.size()) {
        // A longer value than the buffer: grow it and fetch the column again.
        slot.bytes.resize(slot.length);
        binds[i].buffer = slot.bytes.data();
        binds[i].buffer_length = slot.bytes.size();
        if (mysql_stmt_fetch_column(s.stmt, &binds[i], i, 0) != 0) {
          return std::unexpected(after_connect_failure(statement_failure(s)));
        }
        grown = true;
      }
      values[i] = slot_value(columns[i], slot);
    }
    // Binding again resets the driver's place in the row: only once it is read.
    if (grown && mysql_stmt_bind_result(s.stmt, binds.data()) != 0) {
      return std::unexpected(after_connect_failure(statement_failure(s)));
    }
    if (rows.out.columns.empty()) rows.out.columns = build_sql_columns(std::span<const MyColumn>(columns));
    // Reading stops here: the rest of the result is never fetched.
    if (!collect_rows_with_limits(rows.accepted, rows.used, mysql_row_to_json(writer, columns, values), limits)) {
      return Reading::stopped;
    }
  }
}

}  // namespace

EngineResult run_mysql_query(const EngineCall& call) {
  auto options = mysql_connect_options(call.settings, call.secrets);
  if (!options) return std::unexpected(std::move(options.error()));
  const AbortScope scope(call.abort);
  Session s;
  if (auto c = connect(s, *options); !c) return std::unexpected(std::move(c.error()));

  // The server's own time limit. MariaDB has no max_execution_time and
  // refuses it; the statement runs all the same. A server that answers it
  // with a request for a local file fails the call, though.
  const std::string limit = server_time_limit_statement("SET SESSION max_execution_time",
                                                        call.limits.statement_timeout_ms);
  if (mysql_real_query(s.mysql, limit.data(), limit.size()) == 0) {
    if (MYSQL_RES* r = mysql_store_result(s.mysql)) mysql_free_result(r);
  } else if (call.abort.fired()) {
    return std::unexpected(abandoned_execution());
  } else if (refused_local_file(s.mysql)) {
    return std::unexpected(run_failure(connection_failure(s.mysql)));
  }

  s.stmt = mysql_stmt_init(s.mysql);
  if (s.stmt == nullptr) return std::unexpected(after_connect_failure(connection_failure(s.mysql)));
  const std::string& text = call.statement.text;
  if (mysql_stmt_prepare(s.stmt, text.data(), text.size()) != 0) {
    return std::unexpected(after_connect_failure(statement_failure(s)));
  }
  const auto expected = mysql_stmt_param_count(s.stmt);
  if (expected != call.statement.values.size()) {
    return std::unexpected(run_failure(FailureChain{
        fmt::format("the statement has {} placeholders, but {} values are bound", expected,
                    call.statement.values.size()),
        {}}));
  }
  Params params = bind_params(call.statement.values);
  if (!params.binds.empty() && mysql_stmt_bind_param(s.stmt, params.binds.data()) != 0) {
    return std::unexpected(after_connect_failure(statement_failure(s)));
  }
  if (mysql_stmt_execute(s.stmt) != 0) return std::unexpected(after_connect_failure(statement_failure(s)));

  // Every result set of the statement (a procedure's, say) is one stream of
  // rows, and a failure in any of them fails the call.
  Rows rows;
  for (;;) {
    auto read = read_result_set(s, call.limits, rows);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == Reading::stopped) break;  // the rest is never fetched
    const int next = mysql_stmt_next_result(s.stmt);
    if (next < 0) break;
    if (next > 0) return std::unexpected(after_connect_failure(statement_failure(s)));
  }
  rows.out.rows = std::move(rows.accepted.rows);
  rows.out.truncated = rows.accepted.truncated;
  return std::move(rows.out);
}

}  // namespace velloran
