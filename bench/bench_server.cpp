#include "bench_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace velloran::bench {

BenchServer::BenchServer(std::size_t body_bytes, std::string content_type) {
  std::string body(body_bytes, 'x');
  // For example, body_bytes 130 puts '\n' at offsets 0, 64 and 128, so the body starts with a line
  // break.
  for (std::size_t i = 0; i < body.size(); i += 64) body[i] = '\n';
  response_ = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the value-initialisation, so bind picks a free port, which getsockname
  // then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
  ::listen(listener_, 64);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::thread([this] { serve(); }).detach();
}

std::string BenchServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void BenchServer::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried; the loop never ends.
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    // Only the headers are awaited; a request body is not read, and EOF or an error stops the read
    // and still gets the response.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view rest = response_;
    while (!rest.empty()) {
      // MSG_NOSIGNAL makes a peer that closed early give an error here instead of raising SIGPIPE.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp wants char* entries; these point into `program` and `args`, which outlive the
  // call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only fd 1 is redirected; stderr stays with the parent.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // True only for a normal exit with status 0; death by a signal gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velloran::bench
