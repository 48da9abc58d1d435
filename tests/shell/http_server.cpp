/*
 * Serves test HTTP on a loopback port picked by the kernel. The constructor binds, listens and
 * starts a background accept loop, and that loop starts one thread per accepted connection. Each
 * connection thread cuts request heads out of its buffer, records the target under the mutex, and
 * writes back what the handler returns for that target. All threads check the shared stop_ flag at
 * least every 50 ms, so the destructor sets it, joins the accept thread (which joins the
 * connection threads) and only then closes the listener.
 */
#include "shell/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velloran::testing {
namespace {

// Reason phrase for the status line; any status not listed gets the generic word, so a 500 goes
// out as "500 Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// send may write only part of the buffer, so it loops on the remainder; an error or zero-byte send
// ends the loop quietly, leaving the client a truncated response. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE in the test process.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads the chosen one back into
  // port_.
  addr.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so serve() sees listener_ and port_ already set.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // The threads see stop_ within about 50 ms, so the join returns soon after; the listener is
  // closed only once the accept loop can no longer poll it.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string HttpServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve() {
  std::vector<std::thread> connections;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop waits; a timeout or poll error just loops back to
    // recheck stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections.emplace_back([this, fd] { handle(fd); });
  }
  // Connection threads are joined only here, after each has seen stop_ and closed its socket.
  for (std::thread& t : connections) t.join();
}

// Requests on one connection until the peer closes it or the server stops.
void HttpServer::handle(int fd) {
  std::string buffer;
  while (!stop_) {
    // Bytes pile up until a whole head ending in a blank line is present; whatever follows stays
    // buffered as the start of the next request.
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      const int ready = ::poll(&q, 1, 50);
      if (ready == 0) continue;
      if (ready < 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // The target is the text between the first two spaces of the request line, e.g. "GET
    // /latest.json HTTP/1.1" gives "/latest.json".
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
    }
    const HttpResponse r = handler_(target);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    // A 204 carries neither content headers nor a body.
    if (r.status != 204) {
      out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", r.content_type, r.body.size());
    }
    out += "Cache-Control: no-store\r\n\r\n";
    if (r.status != 204) out += r.body;
    write_all(fd, out);
  }
  ::close(fd);
}

}  // namespace velloran::testing
