/*
 * Builds the CURLOPT_RESOLVE list from the pinned hosts and turns the allowed addresses into
 * numeric peers, once, at construction. `apply` then hands both to each hop's easy handle. libcurl
 * opens every socket through `on_open_socket`, which turns libcurl's socket address into a Peer
 * and compares its family, all sixteen bytes and its port with the allowed list. It opens the
 * socket only on a match and otherwise records `refusal_`. `refusal_` is reset per hop, while
 * `unpinnable_` is fixed at construction and must be checked before the call starts.
 */
#include "http/peer_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velloran::http {

PeerGuard::PeerGuard(const std::vector<PinnedHost>& pinned, const std::optional<std::vector<PeerAddress>>& allowed) {
  for (const PinnedHost& pin : pinned) {
    // An over-long name is skipped rather than shortened, and only the last such message is kept;
    // one such host is enough for `unpinnable()` to be set.
    if (pin.host.size() > kMaxPinnedHostBytes) {
      unpinnable_ = fmt::format("a host name of more than {} characters cannot be pinned", kMaxPinnedHostBytes);
      continue;
    }
    // The leading "+" is libcurl's mark of an entry that may expire, which
    // the cache time-out set below never lets happen. Written before every
    // name, it keeps a name's own first character a part of the name: a "-"
    // first would remove an entry instead of adding one.
    std::string entry = fmt::format("+{}:{}:", pin.host, pin.port);
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      if (i > 0) entry += ',';
      const std::string& a = pin.addresses[i];
      entry += (a.find(':') != std::string::npos && !a.starts_with('[')) ? "[" + a + "]" : a;
    }
    resolve_.append(entry);
  }
  if (allowed) {
    // A list that is present but empty, or whose entries all fail to parse, still leaves an
    // engaged empty `allowed_`, so every socket is refused; entries that are not numeric addresses
    // are dropped without notice.
    allowed_.emplace();
    for (const PeerAddress& p : *allowed) {
      if (auto peer = parse(p.address, p.port)) allowed_->push_back(*peer);
    }
  }
}

void PeerGuard::apply(CURL* easy) {
  // Reset first so that a refusal from an earlier hop on the same guard is not reported for this
  // one.
  refusal_.reset();
  if (!resolve_.empty()) {
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_.get());
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, -1L);  // pinned entries stay for the whole call
  }
  if (allowed_) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &PeerGuard::on_open_socket);
    // The callback gets `this` as its user pointer, which is why the guard cannot be copied and
    // must outlive the hop.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  }
}

std::optional<PeerGuard::Peer> PeerGuard::parse(const std::string& address, std::uint16_t port) {
  std::string text = address;
  // Brackets are stripped only when both are present with something between: "[::1]" becomes
  // "::1", while "[]" stays and fails to parse.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  Peer p;
  p.port = port;
  // `bytes` starts zeroed and IPv4 fills only its first four bytes, so the other twelve are zero
  // here and in `peer_of`, which lets `==` compare the whole array.
  if (inet_pton(AF_INET, text.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET;
    return p;
  }
  // An IPv4-mapped IPv6 address parses as AF_INET6 and so never equals an IPv4 entry for the same
  // address.
  if (inet_pton(AF_INET6, text.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET6;
    return p;
  }
  return std::nullopt;
}

std::optional<PeerGuard::Peer> PeerGuard::peer_of(const curl_sockaddr& address) {
  const sockaddr* sa = &address.addr;
  Peer p;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    p.family = AF_INET;
    std::memcpy(p.bytes.data(), &in->sin_addr, 4);
    // Converted from network byte order to match the host-order port given in the request.
    p.port = ntohs(in->sin_port);
    return p;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    p.family = AF_INET6;
    std::memcpy(p.bytes.data(), &in6->sin6_addr, 16);
    p.port = ntohs(in6->sin6_port);
    return p;
  }
  return std::nullopt;
}

std::string PeerGuard::text_of(const Peer& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.family, p.bytes.data(), buf, sizeof buf);
  return p.family == AF_INET6 ? fmt::format("[{}]:{}", buf, p.port) : fmt::format("{}:{}", buf, p.port);
}

curl_socket_t PeerGuard::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& guard = *static_cast<PeerGuard*>(user);
  const auto peer = peer_of(*address);
  // An address of any other family, for which `peer_of` gives none, is refused with a message that
  // names no address.
  if (!peer || std::ranges::find(*guard.allowed_, *peer) == guard.allowed_->end()) {
    guard.refusal_ = peer ? fmt::format("connecting to {} is not allowed", text_of(*peer))
                          : std::string("connecting to this address is not allowed");
    // libcurl treats this as a failed connection to that address; the reason is left in `refusal_`
    // for the caller.
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of child processes started with exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace velloran::http
