// Who listens on a local TCP port, as the kernel's tables in /proc tell it:
// the sockets in the listening state on that port at a wildcard or loopback
// address (IPv4 and IPv6), which are the ones a connection to the port on
// this machine reaches, and whether processes of one session hold them all.
// A session is ours alone: no process of another user can join it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velloran {

enum class PortListeners {
  none,     // nothing listens there
  session,  // only processes of the session listen there
  others,   // a process outside the session listens there (perhaps beside ours)
};

PortListeners listeners_on_port(std::uint16_t port, pid_t session);

}  // namespace velloran
