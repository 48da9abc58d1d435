// Name resolution for the page reader: the system resolver, and a wait for
// any resolver that runs off the caller's thread and ends at a deadline, so
// that a resolver that never answers cannot hold the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "web_fetch/page_address.hpp"

namespace velloran {

// The addresses of a name, in the resolver's order; the error is the
// resolver's description. Blocks its thread.
using NameResolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& name, std::uint16_t port)>;

// getaddrinfo for TCP, duplicates dropped.
std::expected<std::vector<IpAddress>, std::string> resolve_with_system(const std::string& name, std::uint16_t port);

struct Resolution {
  bool timed_out = false;  // the deadline came first
  std::expected<std::vector<IpAddress>, std::string> answer;
};

// Runs `resolver` on the task pool and waits for it until `deadline`. A
// resolver still running then is left to finish on its own.
Resolution resolve_until(const NameResolver& resolver, const std::string& name, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace velloran
