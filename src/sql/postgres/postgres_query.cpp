#include "sql/postgres/postgres_query.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "sql/limits.hpp"
#include "sql/postgres/postgres_rows.hpp"
#include "sql/tls_mode.hpp"
#include "util/tls_roots.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kInvalidDsn = "The stored connection string is not a valid Postgres DSN.";

// Parameter types: a null is sent as text, as is text.
enum : Oid { kBoolOid = 16, kInt8Oid = 20, kTextOid = 25, kFloat8Oid = 701 };

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed_message(const char* text) { return std::string(trim_white_space_end(text == nullptr ? "" : text)); }

FailureChain connection_failure(PGconn* conn) { return FailureChain{trimmed_message(PQerrorMessage(conn)), {}}; }

// The server's own message for a failed statement, else libpq's.
FailureChain result_failure(PGconn* conn, const PGresult* res) {
  if (res != nullptr) {
    if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) return FailureChain{primary, {}};
    const std::string text = trimmed_message(PQresultErrorMessage(res));
    if (!text.empty()) return FailureChain{text, {}};
  }
  return connection_failure(conn);
}

const std::string* find_option(const PgConnectOptions& options, std::string_view key) {
  for (const auto& [k, v] : options) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The TLS mode the connection runs in: its own, else libpq's default, which
// the environment may set (PGSSLMODE, a service that PGSERVICE names).
// Nothing when a service that the connection names decides, which only
// libpq reads.
std::optional<std::string> effective_ssl_mode(const PgConnectOptions& options) {
  if (const std::string* mode = find_option(options, "sslmode")) return *mode;
  if (find_option(options, "service") != nullptr) return std::nullopt;
  PQconninfoOption* defaults = PQconndefaults();
  std::optional<std::string> mode;
  for (const PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "sslmode" && o->val != nullptr) mode = o->val;
  }
  PQconninfoFree(defaults);
  return mode;
}

// Verifying modes without a root certificate of libpq's own (the
// PGSSLROOTCERT variable or ~/.postgresql/root.crt) trust the system's
// roots. The other modes are left alone: libpq verifies even "require" when
// a root file is given.
void add_system_roots(PgConnectOptions& options) {
  if (find_option(options, "sslrootcert") != nullptr) return;
  const std::optional<std::string> mode = effective_ssl_mode(options);
  if (mode != "verify-ca" && mode != "verify-full") return;
  if (std::getenv("PGSSLROOTCERT") != nullptr) return;
  if (const char* home = std::getenv("HOME")) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(home) / ".postgresql" / "root.crt", ec)) return;
  }
  options.emplace_back("sslrootcert", system_root_certificates());
}

// The host the connection gives is where it goes: PGHOSTADDR (or a service's
// hostaddr) would send it to another address, so the address is given too,
// as empty, which libpq reads as none and fills from nowhere.
void keep_given_host(PgConnectOptions& options) {
  const std::string* host = find_option(options, "host");
  if (host == nullptr || host->empty() || find_option(options, "hostaddr") != nullptr) return;
  options.emplace_back("hostaddr", "");
}

// The options as a libpq connection string, every value quoted: the only
// form in which libpq takes a value given as empty. A value ends at a NUL,
// as it does when libpq is given it as a C string.
std::string conninfo_text(const PgConnectOptions& options) {
  std::string out;
  for (const auto& [k, v] : options) {
    if (!out.empty()) out += ' ';
    out += k;
    out += "='";
    for (char c : std::string_view(v.c_str())) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

void set_option(PgConnectOptions& options, std::string_view key, std::string value) {
  for (auto& [k, v] : options) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  options.emplace_back(std::string(key), std::move(value));
}

PgConnectOptions with_option(PgConnectOptions options, std::string_view key, std::string value) {
  set_option(options, key, std::move(value));
  return options;
}

// ---- waiting on the socket -------------------------------------------------

enum class Io { ok, failed, aborted };

Io wait_socket(PGconn* conn, const ExecutionAbort& abort, bool for_read) {
  const int fd = PQsocket(conn);
  if (fd < 0) return Io::failed;
  return abort.wait_fd(fd, for_read) == ExecutionAbort::Wait::aborted ? Io::aborted : Io::ok;
}

// Sends what libpq has queued.
Io flush(PGconn* conn, const ExecutionAbort& abort) {
  for (;;) {
    const int rc = PQflush(conn);
    if (rc == 0) return Io::ok;
    if (rc < 0) return Io::failed;
    // The server may be waiting for us to read before it reads more.
    const int fd = PQsocket(conn);
    if (fd < 0) return Io::failed;
    if (abort.wait_fd(fd, false, 50) == ExecutionAbort::Wait::aborted) return Io::aborted;
    if (PQconsumeInput(conn) == 0) return Io::failed;
  }
}

// The next result of the running command, or null when it has no more.
struct NextResult {
  Io io = Io::ok;
  Result result;
};
NextResult next_result(PGconn* conn, const ExecutionAbort& abort) {
  while (PQisBusy(conn) != 0) {
    if (Io io = wait_socket(conn, abort, true); io != Io::ok) return {io, nullptr};
    if (PQconsumeInput(conn) == 0) return {Io::failed, nullptr};
  }
  return {Io::ok, Result(PQgetResult(conn))};
}

// What the servers answered to the requests for TLS of one connection
// attempt (one per host and address tried).
struct TlsAnswers {
  bool offered = false;
  bool refused = false;
};

// The server's one-byte answer to the request for TLS, looked at before
// libpq reads it: "S" offers TLS, "N" refuses it.
void note_tls_answer(PGconn* conn, TlsAnswers& answers) {
  char answer = 0;
  if (::recv(PQsocket(conn), &answer, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return;
  if (answer == 'S') answers.offered = true;
  if (answer == 'N') answers.refused = true;
}

std::expected<Conn, CommandError> connect_once(const PgConnectOptions& options, const ExecutionAbort& abort,
                                               TlsAnswers& answers) {
  Conn conn(PQconnectStart(conninfo_text(options).c_str()));
  if (!conn) return std::unexpected(connect_failure(FailureChain{"out of memory", {}}));
  // Server notices would go to standard error; the back end writes nothing there.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(connect_failure(connection_failure(conn.get())));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) return std::unexpected(connect_failure(connection_failure(conn.get())));
    const Io io = wait_socket(conn.get(), abort, state == PGRES_POLLING_READING);
    if (io == Io::aborted) return std::unexpected(abandoned_execution());
    if (io == Io::failed) return std::unexpected(connect_failure(connection_failure(conn.get())));
    if (PQstatus(conn.get()) == CONNECTION_SSL_STARTUP && PQsslInUse(conn.get()) == 0) {
      note_tls_answer(conn.get(), answers);
    }
    state = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(connect_failure(connection_failure(conn.get())));
  return conn;
}

// prefer is "TLS when the server offers it, else plain". libpq's own prefer
// goes on without TLS after a TLS attempt fails (a broken handshake, a
// refused password) and sends the login again in the clear. Here the
// attempt requires TLS, and only when every server it reached refused TLS
// is the connection made again without it.
std::expected<Conn, CommandError> connect(const PgConnectOptions& options, const ExecutionAbort& abort) {
  TlsAnswers answers;
  if (effective_ssl_mode(options) != "prefer") return connect_once(options, abort, answers);
  auto with_tls = connect_once(with_option(options, "sslmode", "require"), abort, answers);
  if (with_tls || abort.fired() || answers.offered || !answers.refused) return with_tls;
  return connect_once(with_option(options, "sslmode", "disable"), abort, answers);
}

// The statement's name on its own connection; the catalog look-up uses the
// unnamed one.
constexpr const char* kStatementName = "corvek_velloran_statement";

CommandError io_error(Io io, PGconn* conn) {
  return io == Io::aborted ? abandoned_execution() : run_failure(connection_failure(conn));
}

// A COPY with the client: libpq would hand out the same state for as long
// as it is asked, and the connection could only go on once the data had
// been exchanged. The call fails instead and drops the connection, which
// ends the COPY on the server.
bool is_copy(ExecStatusType status) {
  return status == PGRES_COPY_OUT || status == PGRES_COPY_IN || status == PGRES_COPY_BOTH;
}

// Sends one command and waits for all its results: the last one, and the
// last error the server gave, if any. A broken connection, the abort or a
// COPY fails the command whatever it was.
struct CommandOutcome {
  Result last;
  Result error;
};
std::expected<CommandOutcome, CommandError> finish_command(PGconn* conn, const ExecutionAbort& abort) {
  if (Io io = flush(conn, abort); io != Io::ok) return std::unexpected(io_error(io, conn));
  CommandOutcome out;
  for (;;) {
    NextResult next = next_result(conn, abort);
    if (next.io != Io::ok) return std::unexpected(io_error(next.io, conn));
    if (!next.result) return out;
    const ExecStatusType status = PQresultStatus(next.result.get());
    if (is_copy(status)) return std::unexpected(run_failure(FailureChain{kPostgresCopyRefused, {}}));
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      out.error = std::move(next.result);
    } else {
      out.last = std::move(next.result);
    }
  }
}

// A command that must succeed: its outcome, or the failure.
std::expected<CommandOutcome, CommandError> succeed(PGconn* conn, const ExecutionAbort& abort) {
  auto outcome = finish_command(conn, abort);
  if (outcome && outcome->error) return std::unexpected(run_failure(result_failure(conn, outcome->error.get())));
  return outcome;
}

// Names the column types that the built-in table does not know, from the
// catalog: built-in types in upper case ("INT4[]"), others as named there.
std::expected<void, CommandError> name_types(PGconn* conn, const ExecutionAbort& abort,
                                             std::vector<PgColumn>& columns) {
  std::string oids;
  for (const PgColumn& c : columns) {
    if (!c.type_name.empty()) continue;
    if (!oids.empty()) oids.push_back(',');
    oids.append(std::to_string(c.oid));
  }
  if (oids.empty()) return {};
  const std::string list = "{" + oids + "}";
  const char* values[] = {list.c_str()};
  constexpr const char* kQuery =
      "SELECT t.oid::int8, t.typname::text, t.typcategory::text, e.typname::text "
      "FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem "
      "WHERE t.oid = ANY($1::text::oid[])";
  if (PQsendQueryParams(conn, kQuery, 1, nullptr, values, nullptr, nullptr, 0) == 0) {
    return std::unexpected(run_failure(connection_failure(conn)));
  }
  auto outcome = succeed(conn, abort);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::unordered_map<std::uint32_t, std::string> names;
  const PGresult* res = outcome->last.get();
  for (int r = 0; res != nullptr && r < PQntuples(res); ++r) {
    const auto oid = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(res, r, 0), nullptr, 10));
    std::string name = PQgetvalue(res, r, 1);
    const bool array = std::string_view(PQgetvalue(res, r, 2)) == "A" && PQgetisnull(res, r, 3) == 0;
    if (array) name = std::string(PQgetvalue(res, r, 3)) + "[]";
    // Objects created by users start at 16384; below are the system's.
    if (oid < 16384) name = to_upper_full(name);
    names.emplace(oid, std::move(name));
  }
  for (PgColumn& c : columns) {
    if (!c.type_name.empty()) continue;
    auto it = names.find(c.oid);
    c.type_name = it != names.end() ? it->second : std::to_string(c.oid);
  }
  return {};
}

struct BoundValues {
  std::vector<Oid> types;
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

BoundValues bind_values(const std::vector<SqlParamValue>& params) {
  BoundValues b;
  b.storage.reserve(params.size());
  for (const SqlParamValue& p : params) {
    std::string bytes;
    Oid type = kTextOid;
    int format = 1;
    bool null = false;
    if (std::holds_alternative<SqlNull>(p)) {
      null = true;
    } else if (const bool* v = std::get_if<bool>(&p)) {
      type = kBoolOid;
      bytes.push_back(*v ? 1 : 0);
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&p)) {
      type = kInt8Oid;
      put_be(bytes, static_cast<std::uint64_t>(*i), 8);
    } else if (const double* d = std::get_if<double>(&p)) {
      type = kFloat8Oid;
      put_be(bytes, std::bit_cast<std::uint64_t>(*d), 8);
    } else {
      bytes = std::get<std::string>(p);
    }
    b.types.push_back(type);
    b.storage.push_back(std::move(bytes));
    b.lengths.push_back(static_cast<int>(b.storage.back().size()));
    b.formats.push_back(format);
    b.values.push_back(null ? nullptr : b.storage.back().data());
  }
  return b;
}

}  // namespace

std::expected<PgConnectOptions, CommandError> postgres_connect_options(const SqlSettings& settings,
                                                                       const ConnectionSecrets& secrets) {
  PgConnectOptions options;
  auto dsn = connection_string_secret(secrets, kInvalidDsn);
  if (!dsn) return std::unexpected(std::move(dsn.error()));
  if (*dsn) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse((*dsn)->c_str(), &error);
    if (parsed == nullptr) {
      PQfreemem(error);  // the parser's text may quote the secret; it is dropped
      return std::unexpected(config_error_text(kInvalidDsn));
    }
    for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) options.emplace_back(o->keyword, o->val);
    }
    PQconninfoFree(parsed);
  } else {
    auto d = read_discrete_connection(settings, secrets, kPostgresDefaultPort);
    if (!d) return std::unexpected(std::move(d.error()));
    options.emplace_back("host", d->host);
    options.emplace_back("port", std::to_string(d->port));
    if (d->database) options.emplace_back("dbname", *d->database);
    if (d->user) options.emplace_back("user", *d->user);
    if (d->password) options.emplace_back("password", *d->password);
    if (d->ssl_mode) {
      auto mode = read_tls_mode(*d->ssl_mode, TlsModeEngine::postgres);
      if (!mode) return std::unexpected(std::move(mode.error()));
      options.emplace_back("sslmode", tls_mode_name(*mode));
    }
  }
  set_option(options, "application_name", std::string(kSqlApplicationName));
  // Text values are read as UTF-8 whatever the database's encoding.
  set_option(options, "client_encoding", "UTF8");
  add_system_roots(options);
  keep_given_host(options);
  return options;
}

EngineResult run_postgres_query(const EngineCall& call) {
  auto options = postgres_connect_options(call.settings, call.secrets);
  if (!options) return std::unexpected(std::move(options.error()));
  auto connected = connect(*options, call.abort);
  if (!connected) return std::unexpected(std::move(connected.error()));
  PGconn* conn = connected->get();

  // The server's own time limit; a server that refuses it still runs the
  // statement.
  const std::string limit = server_time_limit_statement("SET statement_timeout", call.limits.statement_timeout_ms);
  if (PQsendQuery(conn, limit.c_str()) == 0) return std::unexpected(run_failure(connection_failure(conn)));
  if (auto o = finish_command(conn, call.abort); !o) return std::unexpected(std::move(o.error()));

  BoundValues bound = bind_values(call.statement.values);
  const int count = static_cast<int>(bound.types.size());
  if (PQsendPrepare(conn, kStatementName, call.statement.text.c_str(), count, bound.types.data()) == 0) {
    return std::unexpected(run_failure(connection_failure(conn)));
  }
  if (auto o = succeed(conn, call.abort); !o) return std::unexpected(std::move(o.error()));
  if (PQsendDescribePrepared(conn, kStatementName) == 0) return std::unexpected(run_failure(connection_failure(conn)));
  auto described = succeed(conn, call.abort);
  if (!described) return std::unexpected(std::move(described.error()));
  if (!described->last) return std::unexpected(run_failure(connection_failure(conn)));
  std::vector<PgColumn> columns;
  const PGresult* description = described->last.get();
  for (int i = 0; i < PQnfields(description); ++i) {
    PgColumn c{PQfname(description, i), PQftype(description, i), {}};
    if (auto name = postgres_builtin_type_name(c.oid)) c.type_name = *name;
    columns.push_back(std::move(c));
  }
  if (auto named = name_types(conn, call.abort, columns); !named) return std::unexpected(std::move(named.error()));

  if (PQsendQueryPrepared(conn, kStatementName, count, bound.values.data(), bound.lengths.data(), bound.formats.data(),
                          1) == 0) {
    return std::unexpected(run_failure(connection_failure(conn)));
  }
  PQsetSingleRowMode(conn);
  if (Io io = flush(conn, call.abort); io != Io::ok) return std::unexpected(io_error(io, conn));

  QueryOutput out;
  RowAccumulator acc;
  std::uint64_t used = 0;
  std::vector<PgField> fields(columns.size());
  std::vector<std::string> names;
  for (const PgColumn& c : columns) names.push_back(c.name);
  RowWriter writer(names);
  for (;;) {
    NextResult next = next_result(conn, call.abort);
    if (next.io != Io::ok) return std::unexpected(io_error(next.io, conn));
    if (!next.result) break;
    const PGresult* res = next.result.get();
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_SINGLE_TUPLE) {
      if (out.columns.empty()) out.columns = build_sql_columns(std::span<const PgColumn>(columns));
      const int width = std::min(PQnfields(res), static_cast<int>(columns.size()));
      for (int i = 0; i < width; ++i) {
        fields[i].null = PQgetisnull(res, 0, i) != 0;
        fields[i].bytes = std::string_view(PQgetvalue(res, 0, i), static_cast<std::size_t>(PQgetlength(res, 0, i)));
      }
      RowText row = postgres_row_to_json(writer, columns,
                                         std::span<const PgField>(fields.data(), static_cast<std::size_t>(width)));
      // The rest of the result is never fetched: the connection is dropped.
      if (!collect_rows_with_limits(acc, used, std::move(row), call.limits)) break;
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      continue;  // the end of the rows; a statement of only comments has none
    } else if (is_copy(status)) {
      return std::unexpected(run_failure(FailureChain{kPostgresCopyRefused, {}}));
    } else {
      return std::unexpected(run_failure(result_failure(conn, res)));
    }
  }
  out.rows = std::move(acc.rows);
  out.truncated = acc.truncated;
  return out;
}

}  // namespace velloran
