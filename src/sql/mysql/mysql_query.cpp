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
#include "sql/mysql/mysql_rows.hpp"
#include "sql/mysql/mysql_tls_guard.hpp"
#include "util/c_string.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kInvalidDsn = "The stored connection string is not a valid MySQL DSN.";

std::string bad_ssl_mode(std::string_view mode) {
  return fmt::format(
      "This SQL connection declares the sslMode \"{}\": expected disable, prefer, require, verify-ca or "
      "verify-full.",
      mode);
}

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

// ---- URL -------------------------------------------------------------------

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(s[i + 1]);
    const int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Every part goes to the driver as a C string, which a NUL would cut
  // short (a CA file named by its first part, say).
  if (has_nul(out)) return std::nullopt;
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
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

FailureChain connection_failure(MYSQL* m) {
  FailureChain f{mysql_error(m), {}};
  // The driver's text for a name it could not resolve says so only by its
  // error number.
  if (mysql_errno(m) == CR_UNKNOWN_HOST) f.causes.emplace_back("the host name could not be resolved");
  return f;
}
FailureChain statement_failure(MYSQL_STMT* st) { return FailureChain{mysql_stmt_error(st), {}}; }

bool requires_tls(MysqlSslMode mode) { return mode != MysqlSslMode::disabled && mode != MysqlSslMode::preferred; }

std::expected<void, std::string> set_tls(MYSQL* m, const MysqlConnectOptions& o) {
  const my_bool on = 1;
  switch (o.ssl_mode) {
    case MysqlSslMode::disabled: return {};
    case MysqlSslMode::preferred:
      // TLS whenever the server offers it, without checking its certificate.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      return {};
    case MysqlSslMode::required: mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on); break;
    case MysqlSslMode::verify_ca:
    case MysqlSslMode::verify_identity: {
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      const std::string ca = o.ssl_ca.value_or(system_root_certificates());
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca.c_str());
      if (o.ssl_mode == MysqlSslMode::verify_identity) mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
    }
  }
  // The library enforces TLS only together with the host name check.
  return guard_login_with_tls(m);
}

std::expected<void, CommandError> connect(Session& s, const MysqlConnectOptions& o) {
  // mysql_init would set the library up on first use, but not safely for
  // two threads at once.
  static const bool library_ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!library_ready) return std::unexpected(connect_failure(FailureChain{"the client library did not start", {}}));
  s.mysql = mysql_init(nullptr);
  if (s.mysql == nullptr) return std::unexpected(connect_failure(FailureChain{"out of memory", {}}));
  MYSQL* m = s.mysql;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" is a host name, not the local socket
  const my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The session's time zone is UTC, so TIMESTAMP values read as UTC.
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // A server may not make the client send local files.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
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
      v.time = MyTime{s.time.year, s.time.month, s.time.day, s.time.hour, s.time.minute, s.time.second,
                      s.time.second_part, s.time.neg != 0};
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

}  // namespace

std::expected<MysqlSslMode, CommandError> mysql_ssl_mode(std::string_view text) {
  const std::string mode = to_lower_ascii(trim_white_space(text));
  if (mode == "off" || mode == "disable" || mode == "disabled") return MysqlSslMode::disabled;
  if (mode == "allow" || mode == "prefer" || mode == "preferred") return MysqlSslMode::preferred;
  if (mode == "require" || mode == "required") return MysqlSslMode::required;
  if (mode == "verify-ca" || mode == "verify_ca") return MysqlSslMode::verify_ca;
  if (mode == "verify-full" || mode == "verify_full" || mode == "verify-identity") {
    return MysqlSslMode::verify_identity;
  }
  return std::unexpected(config_error(bad_ssl_mode(mode)));
}

std::optional<MysqlConnectOptions> parse_mysql_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("mysql://")) {
    rest = url.substr(8);
  } else if (url.starts_with("mariadb://")) {
    rest = url.substr(10);
  } else {
    return std::nullopt;
  }
  MysqlConnectOptions o;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      auto password = percent_decode(info.substr(colon + 1));
      if (!password) return std::nullopt;
      o.password = std::move(*password);
    }
    auto decoded = percent_decode(user);
    if (!decoded) return std::nullopt;
    if (!decoded->empty()) o.user = std::move(*decoded);
  }
  std::string_view host = rest;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  auto decoded_host = percent_decode(host);
  if (!decoded_host || decoded_host->empty()) return std::nullopt;
  o.host = std::move(*decoded_host);
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    o.port = *p;
  }
  if (!path.empty()) {
    auto db = percent_decode(path);
    if (!db) return std::nullopt;
    o.database = std::move(*db);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    if (*key == "ssl-mode" || *key == "sslmode") {
      std::string mode = to_lower_ascii(*value);
      if (mode == "verify_identity") mode = "verify-identity";
      auto m = mysql_ssl_mode(mode);
      if (!m) return std::nullopt;
      o.ssl_mode = *m;
    } else if (*key == "ssl-ca" || *key == "sslca") {
      o.ssl_ca = std::move(*value);
    }
  }
  return o;
}

std::expected<MysqlConnectOptions, CommandError> mysql_connect_options(const SqlSettings& settings,
                                                                       const ConnectionSecrets& secrets) {
  if (auto dsn = connection_string_secret(secrets)) {
    auto parsed = parse_mysql_url(*dsn);
    if (!parsed) return std::unexpected(config_error_text(kInvalidDsn));
    return std::move(*parsed);
  }
  auto d = read_discrete_connection(settings, secrets, kMysqlDefaultPort);
  if (!d) return std::unexpected(std::move(d.error()));
  MysqlConnectOptions o;
  o.host = std::move(d->host);
  o.port = d->port;
  o.database = std::move(d->database);
  if (d->user) o.user = std::move(*d->user);
  o.password = std::move(d->password);
  if (d->ssl_mode) {
    auto mode = mysql_ssl_mode(*d->ssl_mode);
    if (!mode) return std::unexpected(std::move(mode.error()));
    o.ssl_mode = *mode;
  }
  return o;
}

EngineResult run_mysql_query(const EngineCall& call) {
  auto options = mysql_connect_options(call.settings, call.secrets);
  if (!options) return std::unexpected(std::move(options.error()));
  const AbortScope scope(call.abort);
  Session s;
  if (auto c = connect(s, *options); !c) return std::unexpected(std::move(c.error()));

  // The server's own time limit. MariaDB has no max_execution_time and
  // refuses it; the statement runs all the same.
  const std::string limit =
      server_time_limit_statement("SET SESSION max_execution_time", call.limits.statement_timeout_ms);
  if (mysql_real_query(s.mysql, limit.data(), limit.size()) == 0) {
    if (MYSQL_RES* r = mysql_store_result(s.mysql)) mysql_free_result(r);
  } else if (call.abort.fired()) {
    return std::unexpected(abandoned_execution());
  }

  s.stmt = mysql_stmt_init(s.mysql);
  if (s.stmt == nullptr) return std::unexpected(after_connect_failure(connection_failure(s.mysql)));
  const std::string& text = call.statement.text;
  if (mysql_stmt_prepare(s.stmt, text.data(), text.size()) != 0) {
    return std::unexpected(after_connect_failure(statement_failure(s.stmt)));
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
    return std::unexpected(after_connect_failure(statement_failure(s.stmt)));
  }
  if (mysql_stmt_execute(s.stmt) != 0) return std::unexpected(after_connect_failure(statement_failure(s.stmt)));

  QueryOutput out;
  s.meta = mysql_stmt_result_metadata(s.stmt);
  if (s.meta == nullptr) return out;  // a statement without a result set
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
    return std::unexpected(after_connect_failure(statement_failure(s.stmt)));
  }

  RowAccumulator acc;
  std::uint64_t used = 0;
  std::vector<MyValue> values(count);
  std::vector<std::string> names;
  for (const MyColumn& c : columns) names.push_back(c.name);
  RowWriter writer(names);
  for (;;) {
    const int rc = mysql_stmt_fetch(s.stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return std::unexpected(after_connect_failure(statement_failure(s.stmt)));
    bool grown = false;
    for (unsigned i = 0; i < count; ++i) {
      Slot& slot = slots[i];
      if (slot.null == 0 && binds[i].buffer_type == MYSQL_TYPE_BLOB && slot.length > slot.bytes.size()) {
        // A longer value than the buffer: grow it and fetch the column again.
        slot.bytes.resize(slot.length);
        binds[i].buffer = slot.bytes.data();
        binds[i].buffer_length = slot.bytes.size();
        if (mysql_stmt_fetch_column(s.stmt, &binds[i], i, 0) != 0) {
          return std::unexpected(after_connect_failure(statement_failure(s.stmt)));
        }
        grown = true;
      }
      values[i] = slot_value(columns[i], slot);
    }
    // Binding again resets the driver's place in the row: only once it is read.
    if (grown && mysql_stmt_bind_result(s.stmt, binds.data()) != 0) {
      return std::unexpected(after_connect_failure(statement_failure(s.stmt)));
    }
    if (out.columns.empty()) out.columns = build_sql_columns(std::span<const MyColumn>(columns));
    // Reading stops here: the rest of the result is never fetched.
    if (!collect_rows_with_limits(acc, used, mysql_row_to_json(writer, columns, values), call.limits)) break;
  }
  out.rows = std::move(acc.rows);
  out.truncated = acc.truncated;
  return out;
}

}  // namespace velloran
