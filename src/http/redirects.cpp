/*
 * Joins a Location value onto the requested URL with libcurl's URL API, and rewrites a Hop for the
 * next request. The caller checks `is_followed_redirect`, gets the absolute target from
 * `redirect_target` and passes it to `follow_redirect`. That function changes method and body by
 * status and drops credential headers when `origin_of` shows that scheme, host or port differ.
 */
#include "http/redirects.hpp"

#include "http/curl_handles.hpp"
#include "util/unicode.hpp"

namespace velloran::http {
namespace {

// Scheme, host and port of a URL, for telling whether a redirect leaves the
// origin.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  const CurlUrl u(curl_url());
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    const CURLUcode code = curl_url_get(u.get(), p, &v, flags);
    const CurlString held(v);
    // A part that libcurl cannot give becomes an empty string, not a failure, so two URLs that
    // both lack a part compare equal in it.
    return code == CURLUE_OK && held != nullptr ? std::string(held.get()) : std::string();
  };
  return Origin{to_lower_ascii(part(CURLUPART_SCHEME, 0)), to_lower_ascii(part(CURLUPART_HOST, 0)),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace

std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
  // An embedded NUL would silently shorten the C string that libcurl reads, so such a value is
  // refused.
  if (location.empty() || location.find('\0') != std::string_view::npos) return std::nullopt;
  const CurlUrl u(curl_url());
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string relative(location);
  if (curl_url_set(u.get(), CURLUPART_URL, relative.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* joined = nullptr;
  const CURLUcode code = curl_url_get(u.get(), CURLUPART_URL, &joined, 0);
  const CurlString held(joined);
  if (code != CURLUE_OK || held == nullptr) return std::nullopt;
  return std::string(held.get());
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void follow_redirect(Hop& hop, int status, std::string location) {
  // POST with 302 becomes GET, PUT with 302 stays PUT, HEAD with 303 stays HEAD, and any method
  // but HEAD with 303 becomes GET.
  const bool to_get = status == 303 ? hop.method != "HEAD" : (status == 301 || status == 302) && hop.method == "POST";
  if (to_get) {
    hop.method = "GET";
    hop.body.reset();
    std::erase_if(hop.headers, [](const Header& h) {
      return is_named(h, "Content-Type") || is_named(h, "Content-Length") || is_named(h, "Content-Encoding") ||
             is_named(h, "Transfer-Encoding");
    });
  }
  const auto next = origin_of(location);
  // An unparsable location gives none, which never equals the current origin, so the credential
  // headers are dropped then as well.
  if (!next || origin_of(hop.url) != next) {
    std::erase_if(hop.headers, [](const Header& h) {
      return h.carries_secret || is_named(h, "Authorization") || is_named(h, "Cookie") ||
             is_named(h, "Proxy-Authorization");
    });
  }
  hop.url = std::move(location);
}

}  // namespace velloran::http
