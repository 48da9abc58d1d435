#include "http/local_machine.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "http/curl_handles.hpp"
#include "util/unicode.hpp"

namespace velloran::http {

bool names_local_machine(const std::string& url) {
  const CurlUrl u(curl_url());
  // A URL libcurl cannot parse counts as not local.
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(u.get(), CURLUPART_HOST, &raw, 0);
  const CurlString held(raw);
  if (code != CURLUE_OK || held == nullptr) return false;
  std::string host = to_lower_ascii(held.get());
  // A trailing dot, as in "localhost.", names the same host.
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;

  // libcurl writes every IPv4 form as dotted quads and IPv6 in brackets.
  std::array<unsigned char, 16> bytes{};
  // Any address whose first byte is 127 is loopback, e.g. 127.0.0.2.
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string inner = host.substr(1, host.size() - 2);
  // A zone id such as "%eth0" is cut off before parsing.
  if (const auto zone = inner.find('%'); zone != std::string::npos) inner.resize(zone);
  if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return false;
  constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes == kLoopback6) return true;
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()) && bytes[12] == 127;
}

}  // namespace velloran::http
