/*
 * Runs a loopback HTTP/1.1 server for tests. An acceptor thread polls the listener and starts one
 * thread per connection. Each connection thread parses requests, records them, asks the current
 * handler for a Reply, and writes it with the framing, delays and ending the Reply describes.
 * Recorded requests, the handler, open descriptors, the client-close count and the stopping flag
 * are all guarded by mutex_. changed_ wakes waiters when requests arrive, clients close or
 * stopping begins. Every wait polls in kSliceMs slices and rechecks stopping_, so stop can join
 * the threads.
 */
#include "support/test_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "http/status.hpp"
#include "support/loopback.hpp"
#include "util/unicode.hpp"

namespace velloran::testing {
namespace {

// Poll slice in milliseconds, which is about how long a thread may keep going after stop before it
// notices.
constexpr int kSliceMs = 5;

bool iequals(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

bool has_header(const HeaderPairs& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(headers,
                                                        [&](const auto& h) { return iequals(h.first, name); }));
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = {std::move(body)};
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Splits the body into two pieces 50 ms apart, so a client sees the redirect head before the body
// is complete.
Reply Reply::redirect_apart(int status, std::string location) {
  Reply r = redirect(status, std::move(location));
  r.body = {"<a href=\"", "elsewhere\">Moved</a>"};
  r.piece_delay = std::chrono::milliseconds(50);
  return r;
}

Reply Reply::chunks(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  Reply r;
  r.framing = Framing::chunked;
  r.body = std::move(pieces);
  r.piece_delay = delay;
  return r;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  const LoopbackSocket socket = bind_loopback();
  listener_ = socket.fd;
  port_ = socket.port;
  // If listen fails, the socket is closed here, because the destructor does not run when a
  // constructor throws.
  if (::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen");
  }
  // The acceptor starts last, once listener_ is listening, because accept_loop polls it.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string TestServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TestServer::wait_for_client_closes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return client_closes_ >= n; });
}

void TestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, including the destructor's call after an explicit stop.
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor is joined first, so the listener is not closed under its poll and no connection
  // thread is added after connections_ is swapped out.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
    // Shutting down each open socket wakes its thread with a hangup or EOF. The swap lets the
    // threads be joined without holding mutex_, which serve takes before it can finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads) t.join();
}

void TestServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each piece leaves at once, as a streaming server sends it.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

bool TestServer::pause(int fd, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    // Example: with 50 ms left it polls for 5 ms; with 3 ms left it polls for 3 ms, so the pause
    // does not overshoot its deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kSliceMs))) > 0 &&
        (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      std::lock_guard lock(mutex_);
      ++client_closes_;
      changed_.notify_all();
      return false;
    }
  }
}

bool TestServer::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL, a send to a closed peer returns an error instead of raising SIGPIPE, so a
    // vanished client is counted as a close.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      ++client_closes_;
      changed_.notify_all();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TestServer::read_more(int fd, std::string& buffer) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of zero means the client closed in order; an error ends the connection the same
    // way.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RecordedRequest> TestServer::read_request(int fd, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer)) return std::nullopt;
    // Not HTTP (a TLS handshake, say): answer as a plain server does.
    if (buffer[0] < 'A' || buffer[0] > 'Z') {
      write_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      return std::nullopt;
    }
  }
  RecordedRequest r;
  std::string_view head(buffer.data(), end);
  const auto first = head.find("\r\n");
  const std::string_view line = head.substr(0, first);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // If sp2 equals sp1, the request line has only one space and no version, and returning nullopt
  // makes serve close the connection.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = first == std::string_view::npos ? std::string_view() : head.substr(first + 2);
  while (!rest.empty()) {
    const auto nl = rest.find("\r\n");
    const std::string_view h = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  // Only the head is consumed; body bytes and any pipelined next request stay in buffer.
  buffer.erase(0, end + 4);

  if (auto expect = r.header("Expect"); expect && iequals(*expect, "100-continue")) {
    // This is sent before the body is read, because a client waiting for 100 Continue holds its
    // body back until it arrives.
    if (!write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    for (;;) {
      std::size_t nl;
      while ((nl = buffer.find("\r\n")) == std::string::npos) {
        if (!read_more(fd, buffer)) return std::nullopt;
      }
      // std::stoul stops at the first non-hex character, so chunk extensions after the size are
      // ignored. For the zero-size chunk, the two bytes after its line are taken as the blank line
      // that ends the body.
      const std::size_t size = std::stoul(buffer.substr(0, nl), nullptr, 16);
      // Example: for "5\r\nhello\r\n", nl is 1, so 1+2+5+2 = 10 bytes must be buffered before the
      // chunk is taken.
      while (buffer.size() < nl + 2 + size + 2) {
        if (!read_more(fd, buffer)) return std::nullopt;
      }
      r.body.append(buffer, nl + 2, size);
      buffer.erase(0, nl + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto cl = r.header("Content-Length")) {
    const std::size_t size = std::stoul(*cl);
    while (buffer.size() < size) {
      if (!read_more(fd, buffer)) return std::nullopt;
    }
    r.body = buffer.substr(0, size);
    buffer.erase(0, size);
  }
  return r;
}

void TestServer::answer(int fd, const Reply& reply, bool head_only, bool& keep_open) {
  keep_open = false;
  if (reply.raw) {
    write_all(fd, *reply.raw);
    return;
  }
  // head_delay holds back even the status line; if the server stops or the client closes during
  // it, nothing is sent.
  if (reply.head_delay.count() > 0 && !pause(fd, reply.head_delay)) return;

  std::size_t total = 0;
  for (const std::string& p : reply.body) total += p.size();
  // total is the body length over all repeat rounds and is used only for the generated
  // Content-Length.
  total *= reply.repeat;
  const std::string reason = reply.reason.empty() ? std::string(http::reason_phrase(reply.status).value_or("Unknown"))
                                                  : reply.reason;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
  for (const auto& [n, v] : reply.headers) head += fmt::format("{}: {}\r\n", n, v);
  // If the handler set Content-Length or Transfer-Encoding itself, no framing header is added, so
  // a test can send a wrong or conflicting one.
  const bool framed_by_caller = has_header(reply.headers, "Content-Length") ||
                                has_header(reply.headers, "Transfer-Encoding");
  if (!framed_by_caller) {
    switch (reply.framing) {
      case Reply::Framing::content_length: {
        // When end is not complete and no declared_length is given, one byte more than is sent is
        // declared, so the client sees a short body; for example, 10 body bytes declare 11.
        const std::size_t declared = reply.declared_length.value_or(reply.end == Reply::End::complete ? total
                                                                                                      : total + 1);
        head += fmt::format("Content-Length: {}\r\n", declared);
        break;
      }
      case Reply::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      case Reply::Framing::until_close: head += "Connection: close\r\n"; break;
    }
  }
  head += "\r\n";
  if (!write_all(fd, head)) return;
  if (head_only) {  // the head a GET would get, without its body (RFC 9110)
    keep_open = reply.framing != Reply::Framing::until_close;
    return;
  }

  // Each round sends every piece again, and piece_delay comes before each piece, including the
  // first.
  for (std::size_t round = 0; round < reply.repeat; ++round) {
    for (const std::string& piece : reply.body) {
      if (reply.piece_delay.count() > 0 && !pause(fd, reply.piece_delay)) return;
      if (reply.framing == Reply::Framing::chunked) {
        if (piece.empty()) continue;  // an empty chunk would end the body
        if (!write_all(fd, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) return;
      } else if (!write_all(fd, piece)) {
        return;
      }
    }
  }
  switch (reply.end) {
    case Reply::End::complete:
      // The zero-size last chunk ends a chunked body; an until_close body ends only when serve
      // closes the socket.
      if (reply.framing == Reply::Framing::chunked && !write_all(fd, "0\r\n\r\n")) return;
      keep_open = reply.framing != Reply::Framing::until_close;
      return;
    // With silent, nothing more is sent and the pause lasts kForever unless the server stops or
    // the client hangs up first. With cut, it returns at once and serve closes the socket
    // mid-body.
    case Reply::End::silent: pause(fd, kForever); return;
    case Reply::End::cut: return;
  }
}

void TestServer::serve(int fd) {
  std::string buffer;
  for (;;) {
    auto request = read_request(fd, buffer);
    if (!request) break;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      // The handler is copied under the lock and called outside it, so set_handler may run
      // meanwhile and a slow handler does not block other connections.
      handler = handler_;
    }
    changed_.notify_all();
    Reply reply = handler ? handler(*request) : Reply::text(404, "");
    bool keep_open = false;
    answer(fd, reply, request->method == "HEAD", keep_open);
    if (!keep_open) break;
  }
  std::lock_guard lock(mutex_);
  // The descriptor is erased and closed while the lock is held, so stop never shuts down a
  // descriptor number that has already been reused.
  std::erase(open_fds_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace velloran::testing
