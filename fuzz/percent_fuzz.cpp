// Percent-encoding in both directions: the MySQL connection URL of a stored
// connection string (every part percent-decoded), and the query
// authentication of data requests (the secret percent-encoded into the
// page's URL). A URL rebuilt from the parts it gave parses to the same
// parts; the rewritten URL carries the parameter exactly once and keeps the
// fragment; encoded text holds only unreserved characters and escapes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/request_auth.hpp"
#include "fuzz_check.hpp"
#include "sql/mysql/mysql_options.hpp"
#include "util/percent_encoding.hpp"

namespace {

using namespace velloran;

bool only_url_safe(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) continue;
    if (c != '%' || i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

void check_mysql_url(std::string_view url) {
  const auto parsed = parse_mysql_url(url);
  if (!parsed) return;
  VELLORAN_FUZZ_CHECK(!parsed->host.empty(), "empty host accepted");
  if (parsed->user.empty() || (parsed->database && parsed->database->empty())) return;
  // Every byte but the unreserved ones encoded, a "%" too.
  const auto encode = [](std::string_view s) { return percent_encode(s, kNotUnreservedSet); };
  std::string rebuilt = "mysql://" + encode(parsed->user);
  if (parsed->password) rebuilt += ":" + encode(*parsed->password);
  rebuilt += "@" + encode(parsed->host) + ":" + std::to_string(parsed->port);
  if (parsed->database) rebuilt += "/" + encode(*parsed->database);
  const auto again = parse_mysql_url(rebuilt);
  VELLORAN_FUZZ_CHECK(again.has_value(), "rebuilt URL refused");
  VELLORAN_FUZZ_CHECK(again->host == parsed->host && again->port == parsed->port && again->user == parsed->user &&
                          again->password == parsed->password && again->database == parsed->database,
                      "rebuilt URL parses differently");
}

std::size_t count_pieces(std::string_view url, std::string_view a, std::string_view b) {
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  if (question == std::string_view::npos) return 0;
  std::string_view query = url.substr(question + 1);
  std::size_t n = 0;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::string_view key = piece.substr(0, piece.find('='));
    if (!piece.empty() && (key == a || key == b)) ++n;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return n;
}

void check_query_auth(std::string_view url, std::string_view param, std::string_view secret) {
  // Query authentication's encoding: unreserved bytes and escapes already
  // there stay.
  const auto encode = [](std::string_view s) { return percent_encode(s, kNotUnreservedSet, ExistingEscapes::keep); };
  const std::string encoded_param = encode(param);
  const std::string encoded_secret = encode(secret);
  VELLORAN_FUZZ_CHECK(only_url_safe(encoded_param) && only_url_safe(encoded_secret), "encoded text is not URL-safe");
  const std::string rewritten = rewrite_query_auth_url(url, param, secret);
  if (count_pieces(rewritten, param, encoded_param) != 1) {
    fuzz::show("url", url);
    fuzz::show("param", param);
    fuzz::show("rewritten", rewritten);
  }
  VELLORAN_FUZZ_CHECK(count_pieces(rewritten, param, encoded_param) == 1, "the parameter is not there exactly once");
  VELLORAN_FUZZ_CHECK(rewritten.find(encoded_param + "=" + encoded_secret) != std::string::npos,
                      "the encoded secret is missing");
  const auto fragment = [](std::string_view u) {
    const auto hash = u.find('#');
    return hash == std::string_view::npos ? std::string_view{} : u.substr(hash);
  };
  VELLORAN_FUZZ_CHECK(fragment(rewritten) == fragment(url), "fragment changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string param = in.ConsumeRandomLengthString(24);
  const std::string secret = in.ConsumeRandomLengthString(48);
  const std::string url = in.ConsumeRemainingBytesAsString();
  check_mysql_url(url);
  check_query_auth(url, param, secret);
  return 0;
}
