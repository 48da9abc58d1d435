// A TCP socket bound to 127.0.0.1 at a port the system chose.
#pragma once

#include <cstdint>

namespace velloran::testing {

struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

// Bound, not yet listening; throws when the system refuses.
LoopbackSocket bind_loopback();

}  // namespace velloran::testing
