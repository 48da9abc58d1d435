/*
 * Finds a host name's addresses and bounds how long a lookup may be waited for.
 * resolve_with_system turns getaddrinfo's list into IpAddress values, IPv4 and IPv6 only, in order
 * with repeats dropped. resolve_until hands a resolver to the shared task pool and waits on a
 * condition variable for its answer or for the deadline. The state both sides touch is shared, so
 * a late answer still has a place to land.
 */
#include "web_fetch/name_resolution.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <netinet/in.h>

#include "util/task_pool.hpp"

namespace velloran {

std::expected<std::vector<IpAddress>, std::string> resolve_with_system(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  std::vector<IpAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // IPv4 keeps the default family and fills only the first four bytes; the rest stay zero, so
      // two equal addresses compare equal.
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      address.family = IpAddress::Family::v6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

Resolution resolve_until(const NameResolver& resolver, const std::string& name, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline) {
  // Shared with the lookup, which may outlive this wait.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<std::vector<IpAddress>, std::string>> answer;
  };
  // The task holds its own copies of pending, resolver and name, so this function may return at a
  // timeout while the lookup keeps using them.
  auto pending = std::make_shared<Pending>();
  try {
    TaskPool::shared().spawn([pending, resolver, name, port] {
      std::expected<std::vector<IpAddress>, std::string> answer = std::unexpected(std::string("no answer"));
      try {
        answer = resolver(name, port);
      } catch (const std::exception& e) {
        answer = std::unexpected(std::string(e.what()));
      }
      const std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
      pending->done.notify_all();
    });
  } catch (const std::exception& e) {
    // A pool that cannot take the task counts as a failed lookup, not as a timeout.
    return Resolution{false, std::unexpected(std::string(e.what()))};
  }
  std::unique_lock lock(pending->mutex);
  // The predicate also covers an answer stored before the wait began, and spurious wake-ups.
  if (!pending->done.wait_until(lock, deadline, [&] { return pending->answer.has_value(); })) {
    return Resolution{true, std::unexpected(std::string("timed out"))};
  }
  return Resolution{false, std::move(*pending->answer)};
}

}  // namespace velloran
