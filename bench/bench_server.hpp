// A plain HTTP/1.1 server on 127.0.0.1 for benchmarks: it answers every
// request with the same response and closes, doing as little as it can, so
// that the figures are the client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velloran::bench {

class BenchServer {
 public:
  // A 200 with this body (a line break every 64 bytes) and Content-Type.
  BenchServer(std::size_t body_bytes, std::string content_type);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  void serve();

  std::string response_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// Runs `program` with `args` (found on PATH), output to /dev/null; false
// when it cannot be started.
bool run_quietly(const std::string& program, const std::vector<std::string>& args);

}  // namespace velloran::bench
