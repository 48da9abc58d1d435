// Where a call may connect: the request's pinned resolutions, and the guard
// that refuses a socket to any address not on its allowed list. Internal to
// the HTTP layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/curl_handles.hpp"
#include "http/request.hpp"

namespace velloran::http {

class PeerGuard {
 public:
  PeerGuard(const std::vector<PinnedHost>& pinned, const std::optional<std::vector<PeerAddress>>& allowed);
  PeerGuard(const PeerGuard&) = delete;  // libcurl holds its address while a hop runs
  PeerGuard& operator=(const PeerGuard&) = delete;

  // Pins resolution and, when there is an allowed list, guards every socket
  // the hop on `easy` opens. Forgets an earlier hop's refusal. The guard must
  // outlive the hop.
  void apply(CURL* easy);

  // Why the guard refused a socket during the current hop, if it did.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // Why a pinned host cannot be handed to libcurl, if one cannot: the call
  // must then not start, as libcurl would resolve the name itself.
  const std::optional<std::string>& unpinnable() const { return unpinnable_; }

 private:
  // A numeric socket address.
  struct Peer {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    std::uint16_t port = 0;
    bool operator==(const Peer&) const = default;
  };
  static std::optional<Peer> parse(const std::string& address, std::uint16_t port);
  static std::optional<Peer> peer_of(const curl_sockaddr& address);
  static std::string text_of(const Peer& peer);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

  // libcurl reads at most 255 characters of a pinned name.
  static constexpr std::size_t kMaxPinnedHostBytes = 255;

  CurlList resolve_;  // "+host:port:address,address", as CURLOPT_RESOLVE reads them
  std::optional<std::vector<Peer>> allowed_;
  std::optional<std::string> refusal_;
  std::optional<std::string> unpinnable_;
};

}  // namespace velloran::http
