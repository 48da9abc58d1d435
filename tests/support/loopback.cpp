/*
 * Binds a TCP socket to the loopback address at a port chosen by the system, and reports that
 * port.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velloran::testing {

LoopbackSocket bind_loopback() {
  LoopbackSocket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // `sin_port` stays 0 from the zero initialisation, which lets the system pick a free port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `getsockname` reads back the port that was actually assigned, reusing `addr` and `len`.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s.fd);
    throw std::runtime_error("bind");
  }
  s.port = ntohs(addr.sin_port);
  return s;
}

}  // namespace velloran::testing
