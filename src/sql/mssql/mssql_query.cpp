#include "sql/mssql/mssql_query.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "sql/limits.hpp"
#include "sql/mssql/mssql_config.hpp"
#include "sql/mssql/mssql_rows.hpp"
#include "sql/mssql/tds_client.hpp"
#include "util/task_pool.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNoAddress = "could not resolve to any address";

// The socket waits of the client, woken by the statement timer's abort.
class AbortWait final : public tds::SocketWait {
 public:
  explicit AbortWait(const ExecutionAbort& abort) : abort_(abort) {}
  bool wait(int fd, bool for_read) override { return abort_.wait_fd(fd, for_read) != ExecutionAbort::Wait::aborted; }

 private:
  const ExecutionAbort& abort_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const {
    if (a != nullptr) freeaddrinfo(a);
  }
};
using Addresses = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A name look-up on the task pool, so that the timer's abort can end the
// wait; the look-up itself finishes on its own and is then dropped.
struct Lookup {
  std::mutex mutex;
  int rc = 0;
  addrinfo* result = nullptr;
  int done_fd = -1;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
    if (done_fd >= 0) close(done_fd);
  }
};

std::expected<Addresses, CommandError> resolve(const std::string& host, std::uint16_t port,
                                               const ExecutionAbort& abort) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* literal = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &literal) == 0) return Addresses(literal);

  auto lookup = std::make_shared<Lookup>();
  lookup->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->done_fd < 0) {
    return std::unexpected(classify_sql_error(false, FailureChain{"could not start the name look-up", {}},
                                              kActionConnectSqlServer));
  }
  hints.ai_flags = AI_NUMERICSERV;
  try {
    TaskPool::shared().spawn([lookup, host, service, hints] {
      addrinfo* result = nullptr;
      const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      {
        const std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->result = result;
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(lookup->done_fd, &one, sizeof one);
    });
  } catch (const std::exception&) {
    return std::unexpected(classify_sql_error(false, FailureChain{"could not start the name look-up", {}},
                                              kActionConnectSqlServer));
  }
  if (abort.wait_fd(lookup->done_fd, true) == ExecutionAbort::Wait::aborted) {
    return std::unexpected(abandoned_execution());
  }
  const std::lock_guard lock(lookup->mutex);
  if (lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA || (lookup->rc == 0 && lookup->result == nullptr)) {
    return std::unexpected(classify_sql_error(false, FailureChain{std::string(kNoAddress), {}},
                                              kActionConnectSqlServer));
  }
  if (lookup->rc != 0) {
    const std::string text = fmt::format("could not resolve {}: {}", host,
                                         lookup->rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup->rc));
    return std::unexpected(classify_sql_error(false, FailureChain{text, {}}, kActionConnectSqlServer));
  }
  Addresses out(lookup->result);
  lookup->result = nullptr;
  return out;
}

std::string address_text(const sockaddr* address) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
                  sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "the server";
  }
  return address->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Each address in turn until one connects; the last failure otherwise.
std::expected<int, CommandError> connect_tcp(const addrinfo* addresses, const ExecutionAbort& abort) {
  std::string last = std::string(kNoAddress);
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = fmt::format("could not open a socket: {}", std::strerror(errno));
      continue;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (abort.wait_fd(fd, false) == ExecutionAbort::Wait::aborted) {
        close(fd);
        return std::unexpected(abandoned_execution());
      }
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure is of no consequence
      return fd;
    }
    last = fmt::format("could not connect to {}: {}", address_text(a->ai_addr), std::strerror(errno));
    close(fd);
  }
  return std::unexpected(classify_sql_error(false, FailureChain{last, {}}, kActionConnectSqlServer));
}

std::uint64_t budget_left(const SqlLimits& limits, std::uint64_t used_bytes) {
  return limits.max_result_bytes - std::min(used_bytes, limits.max_result_bytes);
}

CommandError client_failure(const tds::TdsError& e, std::string_view action, bool after_connect) {
  if (e.kind == tds::TdsError::Kind::aborted) return abandoned_execution();
  return classify_sql_error(after_connect, FailureChain{e.text, {}}, action);
}

// The most a row may hold while it is read: past it, the row's JSON text
// (at least half of what it holds: text that shrinks from UTF-16) cannot fit
// what is left of the budget, so the byte limit would refuse it anyway. A
// first row past it is refused too rather than returned alone, so that no
// row is ever held whole whatever its size.
std::uint64_t row_limit(const SqlLimits& limits, std::uint64_t used_bytes) {
  return 2 * budget_left(limits, used_bytes) + 64;
}

// The least JSON text the next row may make as it is read. Once a row is
// kept, the byte limit refuses any row whose text passes what is left, so
// such a row is let go as soon as that shows (bytes, whose base64 is a third
// longer, well before they reach the bound above); once maxRows rows are
// kept, any further row is refused whatever it holds. A first row larger
// than the budget is returned alone, so it is bounded by its holding alone.
std::uint64_t row_json_limit(const SqlLimits& limits, const RowAccumulator& acc, std::uint64_t used_bytes) {
  if (acc.rows.empty()) return tds::TokenDecoder::kNoLimit;
  if (acc.rows.size() >= limits.max_rows) return 0;
  return budget_left(limits, used_bytes);
}

}  // namespace

EngineResult run_mssql_query(const EngineCall& call) {
  auto config = mssql_connection_config(call.settings, call.secrets);
  if (!config) return std::unexpected(std::move(config.error()));

  auto addresses = resolve(tds::config_host(*config), tds::config_port(*config), call.abort);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  auto fd = connect_tcp(addresses->get(), call.abort);
  if (!fd) return std::unexpected(std::move(fd.error()));

  AbortWait wait(call.abort);
  auto connection = tds::Connection::open(*fd, *config, wait);
  if (!connection) return std::unexpected(client_failure(connection.error(), kActionConnectSqlServer, false));
  tds::Connection& c = **connection;

  std::vector<tds::RpcParam> params;
  params.reserve(call.statement.values.size());
  for (const SqlParamValue& v : call.statement.values) params.push_back(bind_mssql_param(v));
  if (auto sent = c.execute(call.statement.text, params, row_limit(call.limits, 0)); !sent) {
    return std::unexpected(client_failure(sent.error(), kActionRunStatement, true));
  }

  QueryOutput out;
  RowAccumulator acc;
  std::uint64_t used = 0;
  std::optional<RowWriter> writer;
  std::uint64_t writer_set = 0;
  for (;;) {
    c.set_row_limits(row_limit(call.limits, used), row_json_limit(call.limits, acc, used));
    auto step = c.next_row();
    if (!step) {
      if (step.error().kind == tds::TdsError::Kind::value_too_long) {
        // A row that would take in more than the limits: refused as the
        // byte limit refuses a row, and nothing further is read.
        acc.truncated = true;
        break;
      }
      return std::unexpected(client_failure(step.error(), c.result_started() ? kActionReadResult : kActionRunStatement,
                                            true));
    }
    if (*step == tds::Connection::Step::end) break;
    const auto& columns = c.columns();
    if (out.columns.empty()) out.columns = build_sql_columns(columns);
    if (!writer || writer_set != c.result_set()) {
      std::vector<std::string> names;
      names.reserve(columns.size());
      for (const tds::Column& col : columns) names.push_back(col.name);
      writer.emplace(names);
      writer_set = c.result_set();
    }
    RowText row = mssql_row_to_json(*writer, columns, c.row());
    c.release_row();
    // The rest of the result is never read: the connection is dropped.
    if (!collect_rows_with_limits(acc, used, std::move(row), call.limits)) break;
  }
  out.rows = std::move(acc.rows);
  out.truncated = acc.truncated;
  return out;
}

}  // namespace velloran
