#include "sql/mysql/mysql_options.hpp"

#include "util/c_string.hpp"
#include "util/percent_encoding.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kInvalidDsn = "The stored connection string is not a valid MySQL DSN.";

// A part of the URL, percent-decoded: a "%" without two hexadecimal digits
// refuses the URL.
std::optional<std::string> url_part(std::string_view s) {
  // A '%' not followed by two hex digits refuses the part instead of being kept as it is.
  auto out = percent_decode(s, {.malformed = MalformedEscape::refuse});
  // Every part goes to the driver as a C string, which a NUL would cut
  // short (a CA file named by its first part, say).
  if (!out || has_nul(*out)) return std::nullopt;
  return out;
}

// Allowing at most five digits keeps `v` small enough to check against 65535. For example, "65536"
// is refused and "080" gives 80. Signs and spaces are refused.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<MysqlConnectOptions> parse_mysql_url(std::string_view url) {
  std::string_view rest;
  // The prefixes are 8 and 10 characters long; any other scheme gives no options.
  if (url.starts_with("mysql://")) {
    rest = url.substr(8);
  } else if (url.starts_with("mariadb://")) {
    rest = url.substr(10);
  } else {
    return std::nullopt;
  }
  MysqlConnectOptions o;
  std::string_view query;
  // The query is cut off first, so a '/' or '@' inside it is not taken for the path or the user
  // info.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last '@' splits the user info off, so with "a@b@host" the user info is "a@b". With no
  // colon, there is no password; an empty user after decoding leaves the default user in place.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      auto password = url_part(info.substr(colon + 1));
      if (!password) return std::nullopt;
      o.password = std::move(*password);
    }
    auto decoded = url_part(user);
    if (!decoded) return std::nullopt;
    if (!decoded->empty()) o.user = std::move(*decoded);
  }
  std::string_view host = rest;
  std::string_view port;
  // A bracketed host takes IPv6 addresses. For example, "[::1]:3307" gives host "::1" and port
  // "3307"; text after ']' must start with ':'. Without brackets, the first colon splits host from
  // port.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  auto decoded_host = url_part(host);
  if (!decoded_host || decoded_host->empty()) return std::nullopt;
  o.host = std::move(*decoded_host);
  // With no port given, or only a bare ':', the default port in MysqlConnectOptions stays.
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    o.port = *p;
  }
  if (!path.empty()) {
    auto db = url_part(path);
    if (!db) return std::nullopt;
    o.database = std::move(*db);
  }
  // Pairs split on '&', and empty pairs (as from "&&") are skipped. A pair with no '=' has an
  // empty value. Keys other than the TLS mode and CA are ignored, but they are still decoded, so a
  // bad escape in any key or value refuses the URL. When a key repeats, the later one wins.
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = url_part(pair.substr(0, eq));
    auto value = url_part(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    if (*key == "ssl-mode" || *key == "sslmode") {
      std::string mode = to_lower_ascii(*value);
      // The URL also takes verify-identity spelt with an underscore.
      if (mode == "verify_identity") mode = "verify-identity";
      // A mode that read_tls_mode does not accept refuses the whole URL.
      auto m = read_tls_mode(mode, TlsModeEngine::mysql);
      if (!m) return std::nullopt;
      o.ssl_mode = *m;
    } else if (*key == "ssl-ca" || *key == "sslca") {
      o.ssl_ca = std::move(*value);
    }
  }
  return o;
}

// A connection-string secret takes priority over the separate settings. An error from reading the
// secret is passed on as it is, and a URL that does not parse gives only the fixed invalid-DSN
// text. Only when there is no secret are the separate settings read, with the MySQL default port.
std::expected<MysqlConnectOptions, CommandError> mysql_connect_options(const SqlSettings& settings,
                                                                       const ConnectionSecrets& secrets) {
  auto dsn = connection_string_secret(secrets, kInvalidDsn);
  if (!dsn) return std::unexpected(std::move(dsn.error()));
  if (*dsn) {
    auto parsed = parse_mysql_url(**dsn);
    if (!parsed) return std::unexpected(config_error_text(kInvalidDsn));
    return std::move(*parsed);
  }
  auto d = read_discrete_connection(settings, secrets, kMysqlDefaultPort);
  if (!d) return std::unexpected(std::move(d.error()));
  MysqlConnectOptions o;
  o.host = std::move(d->host);
  o.port = d->port;
  o.database = std::move(d->database);
  // The user and the TLS mode replace the defaults only when they are set, and an unknown TLS mode
  // fails the whole call.
  if (d->user) o.user = std::move(*d->user);
  o.password = std::move(d->password);
  if (d->ssl_mode) {
    auto mode = read_tls_mode(*d->ssl_mode, TlsModeEngine::mysql);
    if (!mode) return std::unexpected(std::move(mode.error()));
    o.ssl_mode = *mode;
  }
  return o;
}

}  // namespace velloran
