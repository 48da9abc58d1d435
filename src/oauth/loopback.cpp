#include "oauth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "url/form_urlencoded.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRegistryPoisoned = "OAuth listener registry poisoned.";
constexpr std::string_view kListenerNotFound = "OAuth callback listener not found (already used or expired).";
constexpr std::string_view kConsentTimedOut = "Timed out waiting for OAuth consent.";
std::string could_not_open_port(std::string_view e) {
  return fmt::format("Could not open a local callback port: {}", e);
}
std::string could_not_read_port(std::string_view e) { return fmt::format("Could not read the callback port: {}", e); }
std::string could_not_configure(std::string_view e) {
  return fmt::format("Could not configure the callback listener: {}", e);
}
std::string listener_failed(std::string_view e) { return fmt::format("OAuth callback listener failed: {}", e); }
std::string could_not_read_request(std::string_view e) {
  return fmt::format("Could not read the callback request: {}", e);
}

constexpr std::size_t kRequestBufferSize = 8192;
constexpr int kListenBacklog = 128;
constexpr std::string_view kStyleSheet =
    "body{font-family:system-ui,sans-serif;background:#0b0b0f;color:#e5e5ee;display:grid;place-items:center;"
    "height:100vh;margin:0}.card{text-align:center;max-width:28rem;padding:2rem}h1{font-size:1.25rem;margin:0 0 "
    ".5rem}p{opacity:.75;line-height:1.5}";

std::atomic<std::uint64_t> listener_counter{0};

// A listening TCP socket on 127.0.0.1 at `port` (0: the system chooses).
std::expected<UniqueFd, std::string> listen_on_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_os_error_text());
  // A preferred port left in TIME_WAIT by the previous sign-in can be taken
  // again; SO_REUSEADDR never lets two listeners share a port.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return std::unexpected(last_os_error_text());
  }
  return fd;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Errors of accept that belong to one pending connection (reset or failed
// before it was taken), not to the listener: the next one is taken instead.
bool is_connection_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// One connection the wait holds, and what it has sent of its request line.
struct HeldConnection {
  UniqueFd fd;
  std::string received;
  Clock::time_point line_due;  // its request line must be complete by then
};

// What one read of a held connection came to.
struct ReadOutcome {
  enum class Kind { pending, gone, line, failed } kind = Kind::pending;
  std::string text;  // the request line, or the failure
};

// Reads what the connection has sent. Its request line is complete at its
// first line feed, or at the end of the stream after at least one byte. A
// connection that ends or fails before sending anything is gone: browsers
// open spare connections that never send.
ReadOutcome read_some(HeldConnection& c) {
  const std::size_t filled = c.received.size();
  c.received.resize(kRequestBufferSize);
  const ssize_t n = ::recv(c.fd.get(), c.received.data() + filled, kRequestBufferSize - filled, 0);
  const int error = errno;
  c.received.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return {};
    if (c.received.empty()) return {ReadOutcome::Kind::gone, {}};
    return {ReadOutcome::Kind::failed, os_error_text(error)};
  }
  if (n == 0) {
    if (c.received.empty()) return {ReadOutcome::Kind::gone, {}};
    return {ReadOutcome::Kind::line, std::move(c.received)};
  }
  if (const std::size_t nl = c.received.find('\n', filled); nl != std::string::npos) {
    c.received.resize(nl + 1);
    return {ReadOutcome::Kind::line, std::move(c.received)};
  }
  if (c.received.size() == kRequestBufferSize) {
    return {ReadOutcome::Kind::failed, fmt::format("the request line is longer than {} bytes", kRequestBufferSize)};
  }
  return {};
}

// Makes room for one more connection when the wait holds as many as it may:
// the oldest that has sent nothing goes, else the oldest.
void make_room(std::vector<HeldConnection>& held) {
  if (held.size() < kOAuthMaxConnections) return;
  const auto silent = std::find_if(held.begin(), held.end(),
                                   [](const HeldConnection& c) { return c.received.empty(); });
  held.erase(silent != held.end() ? silent : held.begin());
}

std::optional<std::string> value_of(const CallbackQuery& query, const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

}  // namespace

OrderedJson to_reply(const LoopbackStart& start) {
  OrderedJson j = OrderedJson::object();
  j["listenerId"] = start.listener_id;
  j["redirectUri"] = start.redirect_uri;
  return j;
}

OrderedJson to_reply(const OAuthCallbackResult& result) {
  OrderedJson j = OrderedJson::object();
  j["code"] = to_reply(result.code);
  j["state"] = to_reply(result.state);
  j["error"] = to_reply(result.error);
  j["errorDescription"] = to_reply(result.error_description);
  return j;
}

OAuthListenerRegistry& oauth_listener_registry() {
  // Never destroyed: a wait may still be running while the process exits.
  static auto* registry = new OAuthListenerRegistry;
  return *registry;
}

std::expected<LoopbackStart, std::string> oauth_loopback_start(std::optional<std::uint16_t> preferred_port) {
  std::optional<UniqueFd> listener;
  if (preferred_port) {
    if (auto fd = listen_on_loopback(*preferred_port)) listener = std::move(*fd);
  }
  if (!listener) {
    auto fd = listen_on_loopback(0);
    if (!fd) return std::unexpected(could_not_open_port(fd.error()));
    listener = std::move(*fd);
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(could_not_read_port(last_os_error_text()));
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  const std::uint64_t number = listener_counter.fetch_add(1, std::memory_order_seq_cst);
  LoopbackStart start{fmt::format("oauth-{}-{}", port, number), fmt::format("http://127.0.0.1:{}/callback", port)};

  UniqueFd replaced;  // closed once the lock is released
  const bool ok = oauth_listener_registry().with([&](auto& listeners) {
    UniqueFd& slot = listeners[start.listener_id];
    replaced = std::move(slot);
    slot = std::move(*listener);
  });
  if (!ok) return std::unexpected(std::string(kRegistryPoisoned));
  return start;
}

std::expected<UniqueFd, std::string> take_oauth_listener(const std::string& listener_id) {
  UniqueFd listener;
  const bool ok = oauth_listener_registry().with([&](auto& listeners) {
    if (auto it = listeners.find(listener_id); it != listeners.end()) {
      listener = std::move(it->second);
      listeners.erase(it);
    }
  });
  if (!ok) return std::unexpected(std::string(kRegistryPoisoned));
  if (!listener) return std::unexpected(std::string(kListenerNotFound));
  return listener;
}

std::expected<OAuthCallbackResult, std::string> wait_for_oauth_callback(UniqueFd listener,
                                                                        const OAuthWaitLimits& limits) {
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(could_not_configure(last_os_error_text()));
  }
  const auto deadline = Clock::now() + limits.consent_timeout;

  // Closed, every one of them, when the wait ends.
  std::vector<HeldConnection> held;
  bool line_cut_short = false;  // a connection began its line and ran out of time
  std::vector<pollfd> fds;
  std::optional<std::string> line;
  std::size_t answered = 0;
  while (!line) {
    const auto now = Clock::now();
    const bool accepting = now < deadline;
    std::erase_if(held, [&](const HeldConnection& c) {
      const bool due = now >= c.line_due;
      if (due && !c.received.empty()) line_cut_short = true;
      return due;
    });
    if (!accepting && held.empty()) {
      if (line_cut_short) return std::unexpected(could_not_read_request(os_error_text(ETIMEDOUT)));
      return std::unexpected(std::string(kConsentTimedOut));
    }

    auto wake = accepting ? deadline : Clock::time_point::max();
    fds.clear();
    if (accepting) fds.push_back(pollfd{listener.get(), POLLIN, 0});
    for (const HeldConnection& c : held) {
      fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.line_due);
    }
    if (::poll(fds.data(), fds.size(), milliseconds_until(wake)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(listener_failed(last_os_error_text()));
    }

    // The connections first, in the order they came, so that the one that
    // came first wins when several bring their line at once.
    const std::size_t first_held = accepting ? 1 : 0;
    for (std::size_t i = 0; i < held.size() && !line; ++i) {
      if (fds[first_held + i].revents == 0) continue;
      ReadOutcome outcome = read_some(held[i]);
      if (outcome.kind == ReadOutcome::Kind::failed) return std::unexpected(could_not_read_request(outcome.text));
      if (outcome.kind == ReadOutcome::Kind::line) {
        line = std::move(outcome.text);
        answered = i;
      }
      if (outcome.kind == ReadOutcome::Kind::gone) held[i].fd.reset();
    }
    if (line) break;
    std::erase_if(held, [](const HeldConnection& c) { return !c.fd; });

    if (accepting && fds[0].revents != 0) {
      for (;;) {
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
          if (errno == EINTR || is_connection_error(errno)) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return std::unexpected(listener_failed(last_os_error_text()));
        }
        make_room(held);
        held.push_back(HeldConnection{
            std::move(connection), {}, std::max(deadline, Clock::now() + limits.request_line_grace)});
      }
    }
  }

  if (!is_valid_utf8(*line)) {
    return std::unexpected(could_not_read_request("the request line is not valid UTF-8"));
  }
  const CallbackQuery query = parse_query_string(*line);
  write_oauth_result_page(held[answered].fd.get(), query);
  OAuthCallbackResult result{value_of(query, "code"), value_of(query, "state"), value_of(query, "error"),
                             value_of(query, "error_description")};
  return result;  // the connections close, then the listener
}

std::expected<OAuthCallbackResult, std::string> oauth_loopback_wait(const std::string& listener_id) {
  return oauth_loopback_wait_within(listener_id, OAuthWaitLimits{});
}

std::expected<OAuthCallbackResult, std::string> oauth_loopback_wait_within(const std::string& listener_id,
                                                                           const OAuthWaitLimits& limits) {
  auto listener = take_oauth_listener(listener_id);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return wait_for_oauth_callback(std::move(*listener), limits);
}

Unit oauth_loopback_cancel(const std::string& listener_id) {
  UniqueFd dropped;  // closed once the lock is released
  oauth_listener_registry().with([&](auto& listeners) {
    if (auto it = listeners.find(listener_id); it != listeners.end()) {
      dropped = std::move(it->second);
      listeners.erase(it);
    }
  });
  return unit;
}

CallbackQuery parse_query_string(std::string_view request_line) {
  // The second piece between runs of white space is the request target.
  std::optional<std::string_view> target;
  std::size_t pos = 0;
  for (int piece = 0; piece < 2 && pos < request_line.size(); ++piece) {
    // Skip white space, then take characters up to the next white space.
    while (pos < request_line.size()) {
      std::size_t next = pos;
      if (!is_white_space(next_code_point(request_line, next))) break;
      pos = next;
    }
    const std::size_t begin = pos;
    while (pos < request_line.size()) {
      std::size_t next = pos;
      if (is_white_space(next_code_point(request_line, next))) break;
      pos = next;
    }
    if (piece == 1 && pos > begin) target = request_line.substr(begin, pos - begin);
  }

  CallbackQuery query;
  if (!target) return query;
  const std::size_t mark = target->find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target->substr(mark + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      query[std::string(pair.substr(0, eq))] = url::decode_form_urlencoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

std::string oauth_result_response(const CallbackQuery& query) {
  const bool connected = query.contains("code");
  const std::string_view title = connected ? "Connected" : "Authorization failed";
  const std::string_view message =
      connected ? "Authorization complete. You can close this tab and return to Corvek Velloran."
                : "Something went wrong. You can close this tab and try again in Corvek Velloran.";
  const std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title><style>{2}</style></head>"
      "<body><div class=\"card\"><h1>{0}</h1><p>{1}</p></div></body></html>",
      title, message, kStyleSheet);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

void write_oauth_result_page(int connection, const CallbackQuery& query) {
  const std::string response = oauth_result_response(query);
  std::string_view rest = response;
  while (!rest.empty()) {
    const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser has gone; the wait still replies
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velloran
