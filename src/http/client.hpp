// The HTTP client layer: every outgoing HTTP request of the back end goes
// through `send`. It stands on libcurl with OpenSSL and the system's CA store.
//
// Each call builds a fresh client: no connection is pooled or reused between
// calls. The defaults are the back end's conventions:
//   - redirects followed, at most 10 (301, 302 and 303 turn a POST, and 303
//     any method but HEAD, into a GET without body; 307 and 308 keep method
//     and body; Authorization, Cookie, Proxy-Authorization and every header
//     marked as carrying a secret are dropped when the scheme, host or port
//     changes);
//   - "Accept: */*" added only when the request has no Accept header;
//   - no User-Agent, no Accept-Encoding and no decompression of our own, and
//     no Content-Type or Expect header that the caller did not give;
//   - no time-out unless the request sets one (libcurl still gives up on a
//     connection attempt after its built-in 300 seconds): a limit on the
//     whole exchange, on silence, or both;
//   - http and https only, also for redirect targets; proxies from the
//     environment (http_proxy, https_proxy, no_proxy) unless `direct`.
//
// Header names and values are checked before anything is sent, so that a
// value holding CR or LF can never add a header of its own. Failure texts are
// libcurl's descriptions and never contain the request URL (which may carry a
// key). Over HTTP/2 the Authorization value is sent never-indexed, kept out of
// the header compression tables (nghttp2 does so for that header).
//
// Every call blocks its thread while it waits on the network; a `Canceller`
// stops it from any other thread at any moment: the wait is woken at once,
// also while the server sends nothing.
//
//     http::Request req("POST", url);
//     req.headers = {{"Content-Type", "application/json"}};
//     req.body = text;
//     auto response = http::send(std::move(req));        // waits for the head
//     if (!response) return fail(response.error().text);
//     while (auto chunk = response->next_chunk()) {      // then piece by piece
//       if (!*chunk) break;                              // end of the body
//       use(**chunk);
//     }
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::http {

struct Header {
  std::string name;
  std::string value;
  // The value carries a stored secret (a key, a token, a credential): like
  // Authorization and Cookie, the header is not sent on to another origin
  // after a redirect. Every caller that puts a stored secret into a header
  // sets it.
  bool carries_secret = false;

  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// RFC 9110 field names and methods: one or more token characters.
bool is_token(std::string_view text);
// A field value: no byte 0x00-0x08, 0x0A-0x1F or 0x7F (tab and bytes of 0x80
// and above are allowed).
bool is_valid_header_value(std::string_view value);
// A value that a reply can carry as text: tab and visible ASCII only.
bool is_visible_ascii(std::string_view value);

// The URL checks and method rules that the request commands share: an
// "http://" or "https://" prefix (byte for byte), and a method that is one
// token once fully upper-cased (standard and extension methods alike).
bool has_http_scheme(std::string_view url);
std::optional<std::string> upper_case_method(std::string_view method);
std::string unsupported_url(std::string_view url);        // "Unsupported URL '{}'."
std::string unsupported_method(std::string_view method);  // "Unsupported HTTP method '{}'."

// Stops a call from another thread. Share it between the caller of `send`
// and whoever may cancel; one canceller serves one call.
class Canceller {
 public:
  // Sticky and idempotent; callable from any thread, before, during or after
  // the call. The call (or its next read) fails with FailureKind::cancelled.
  void cancel();
  bool cancelled() const;

 private:
  friend class Exchange;
  void attach(void* multi);
  void detach();

  mutable std::mutex mutex_;
  void* multi_ = nullptr;  // the waiting call's multi handle, woken on cancel
  bool cancelled_ = false;
};

// Resolution of `host` (as the URL writes it) at `port` pinned to the given
// numeric addresses, tried in order; the resolver is never asked for it.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// A numeric address (IPv4 or IPv6 text) with a port.
struct PeerAddress {
  std::string address;
  std::uint16_t port = 0;
};

inline constexpr int kMaxRedirects = 10;

struct Request {
  Request() = default;
  Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

  std::string method = "GET";  // any token; sent as given (callers upper-case it)
  std::string url;
  Headers headers;             // sent in this order; an empty value is sent empty
  std::optional<std::string> body;  // bytes, sent as given

  // The whole exchange, from the start of connecting (redirect hops
  // included) to the end of the body. None: no time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // How long the exchange may wait without a byte arriving: while it
  // connects, waits for the head, and between two pieces of the body. Time
  // the caller spends between two reads does not count. None: no limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // False: a 3xx response is returned as it is, for callers that judge each
  // hop themselves.
  bool follow_redirects = true;
  std::vector<PinnedHost> pinned_hosts;
  // When set, a socket to any other address is refused before it opens (the
  // call then fails with FailureKind::connect): a guard behind the pinning
  // that also covers hosts written as addresses.
  std::optional<std::vector<PeerAddress>> allowed_peers;
  // Connect directly, ignoring proxy settings of the environment.
  bool direct = false;
  std::shared_ptr<Canceller> canceller;
};

enum class FailureKind {
  timed_out,  // the request's time-out or idle time-out ran out
  // Could not establish the connection (the request was never sent):
  resolve,    //   name resolution
  tls,        //   TLS handshake or certificate
  connect,    //   anything else (refused, unreachable, proxy, refused by the guard)
  cancelled,  // stopped through the Canceller
  setup,      // the client itself could not be made (nothing was sent)
  other,      // a bad request or URL, too many redirects, a broken or malformed exchange
};

struct Failure {
  FailureKind kind = FailureKind::other;
  // The client's description, without the request URL.
  std::string text;
  // The chain of causes from `text` outward (libcurl's general description
  // of the error, then the operating system's); may be empty.
  std::vector<std::string> causes;

  bool timed_out() const { return kind == FailureKind::timed_out; }
  // Establishing the connection failed: name resolution, TLS or connect.
  bool could_not_connect() const;
  // The last cause, or `text` when there is none.
  const std::string& innermost() const;
};

struct Body {
  std::string bytes;
  bool truncated = false;  // more bytes came than the limit kept
};

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

class Exchange;

// A response whose head has arrived; the body is read from it on the calling
// thread. Dropping it mid-body closes the connection; the rest is not read.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The final response's status (after redirects).
  int status() const;
  // Its headers in the order received, repeated names kept. Names are lower
  // case; values are the raw bytes without surrounding blanks.
  const Headers& headers() const;
  // The first value of a header (name in any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The declared Content-Length, if any.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body as the network delivers it, or none at its
  // end. After the end or a failure every further call repeats it.
  std::expected<std::optional<std::string>, Failure> next_chunk();

  // Reads the rest of the body and keeps at most `limit` bytes. When a byte
  // beyond the limit arrives, `truncated` is set and reading stops there, so
  // a body of exactly the limit is not truncated.
  std::expected<Body, Failure> read_body(std::uint64_t limit = kNoLimit);

 private:
  friend std::expected<Response, Failure> send(Request request);
  explicit Response(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
};

// Sends the request and waits for the head of the final response. Any status
// is a response; a failure means no usable response arrived.
std::expected<Response, Failure> send(Request request);

}  // namespace velloran::http
