#include "http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace velloran::http {
namespace {

constexpr std::string_view kCancelledText = "the request was cancelled";
constexpr std::string_view kUrlPlaceholder = "<url>";
constexpr std::string_view kIdleTimedOutText = "Operation timed out: nothing arrived for {} milliseconds";
// How long one wait on the network may last before the loop looks again;
// wake-ups (data, cancel) end it at once.
constexpr int kPollMs = 1000;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return FailureKind::resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return FailureKind::tls;
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_PROXY: return FailureKind::connect;
    default: return FailureKind::other;
  }
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of a URL, for telling whether a redirect leaves the
// origin.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart p, unsigned flags) {
      char* v = nullptr;
      std::string s;
      if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v != nullptr) s = v;
      curl_free(v);
      return s;
    };
    out = Origin{to_lower_ascii(part(CURLUPART_SCHEME, 0)), to_lower_ascii(part(CURLUPART_HOST, 0)),
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
  curl_url_cleanup(u);
  return out;
}

// A numeric socket address, for the guard.
struct BinaryPeer {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  std::uint16_t port = 0;
  bool operator==(const BinaryPeer&) const = default;
};

std::optional<BinaryPeer> parse_peer(std::string_view address, std::uint16_t port) {
  std::string text(address);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  BinaryPeer p;
  p.port = port;
  if (inet_pton(AF_INET, text.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET6;
    return p;
  }
  return std::nullopt;
}

std::optional<BinaryPeer> peer_of(const sockaddr* sa) {
  BinaryPeer p;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    p.family = AF_INET;
    std::memcpy(p.bytes.data(), &in->sin_addr, 4);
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

std::string peer_text(const BinaryPeer& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.family, p.bytes.data(), buf, sizeof buf);
  return p.family == AF_INET6 ? fmt::format("[{}]:{}", buf, p.port) : fmt::format("{}:{}", buf, p.port);
}

}  // namespace

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool has_http_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::optional<std::string> upper_case_method(std::string_view method) {
  std::string upper = to_upper_full(method);
  if (!is_token(upper)) return std::nullopt;
  return upper;
}

std::string unsupported_url(std::string_view url) { return fmt::format("Unsupported URL '{}'.", url); }
std::string unsupported_method(std::string_view method) { return fmt::format("Unsupported HTTP method '{}'.", method); }

bool Failure::could_not_connect() const {
  return kind == FailureKind::resolve || kind == FailureKind::tls || kind == FailureKind::connect;
}

const std::string& Failure::innermost() const { return causes.empty() ? text : causes.back(); }

// ---- Canceller --------------------------------------------------------------

void Canceller::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool Canceller::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Canceller::attach(void* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
}

void Canceller::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

// ---- Exchange -----------------------------------------------------------------

// One call: the hops of its redirects, then the body of the final response.
// Everything runs on the caller's thread; only the canceller crosses threads.
class Exchange {
 public:
  explicit Exchange(Request request) : request_(std::move(request)) {
    global_init();
    url_ = request_.url;
    method_ = request_.method;
    body_ = request_.body;
    headers_ = request_.headers;
    if (request_.timeout) deadline_ = std::chrono::steady_clock::now() + *request_.timeout;
    multi_ = curl_multi_init();
    if (multi_ != nullptr && request_.canceller) request_.canceller->attach(multi_);
  }

  ~Exchange() {
    close_hop();
    if (request_.canceller) request_.canceller->detach();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the hops until the head of the final response has arrived.
  std::optional<Failure> start() {
    if (multi_ == nullptr) return Failure{FailureKind::setup, "could not create the HTTP client", {}};
    if (auto bad = check_request()) return bad;
    for (int redirects = 0;; ++redirects) {
      if (auto f = open_hop()) return f;
      if (auto f = pump([&] { return head_done_; })) return f;
      if (!head_done_) {
        if (result_ != CURLE_OK) return failure_of(result_);
        finish_head();
      }
      if (!request_.follow_redirects || !is_followed_redirect(status_)) return std::nullopt;
      char* location = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return std::nullopt;  // a 3xx without Location is the answer
      if (redirects == kMaxRedirects) {
        return Failure{FailureKind::other, fmt::format("Maximum ({}) redirects followed", kMaxRedirects), {}};
      }
      std::string next = location;
      follow_redirect(next);
      close_hop();
    }
  }

  std::expected<std::optional<std::string>, Failure> next_chunk() {
    if (failed_) return std::unexpected(*failed_);
    if (request_.canceller && request_.canceller->cancelled()) return fail(cancelled());
    if (!pending_.empty()) return take_pending();
    if (ended_) return std::nullopt;
    if (auto f = pump([&] { return !pending_.empty(); })) return fail(std::move(*f));
    if (!pending_.empty()) return take_pending();
    if (result_ != CURLE_OK) return fail(failure_of(result_));
    ended_ = true;
    return std::nullopt;
  }

  int status_ = 0;
  Headers response_headers_;
  std::optional<std::uint64_t> content_length_;

 private:
  std::optional<Failure> check_request() const {
    if (!is_token(method_)) return Failure{FailureKind::other, "invalid HTTP method", {}};
    for (const Header& h : headers_) {
      if (!is_token(h.name)) return Failure{FailureKind::other, fmt::format("invalid HTTP header name \"{}\"", h.name), {}};
      if (!is_valid_header_value(h.value)) {
        return Failure{FailureKind::other, fmt::format("invalid value for HTTP header \"{}\"", h.name), {}};
      }
    }
    return std::nullopt;
  }

  std::optional<Failure> open_hop() {
    urls_.push_back(url_);
    head_done_ = done_ = false;
    result_ = CURLE_OK;
    status_ = 0;
    response_headers_.clear();
    pending_.clear();
    errbuf_[0] = '\0';
    guard_refusal_.reset();

    easy_ = curl_easy_init();
    if (easy_ == nullptr) return Failure{FailureKind::setup, "could not create the HTTP client", {}};
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    for (const Header& h : headers_) {
      append(header_list_, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // libcurl would add these on its own for a body.
    if (!has_header(headers_, "Content-Type")) append(header_list_, "Content-Type:");
    if (!has_header(headers_, "Expect")) append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    if (method_ == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (body_) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
      if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      // 0 would mean "no time-out" to libcurl; 1 ms lets it report the time-out itself.
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    for (const PinnedHost& pin : request_.pinned_hosts) {
      std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
      for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
        if (i > 0) entry += ',';
        const std::string& a = pin.addresses[i];
        entry += (a.find(':') != std::string::npos && !a.starts_with('[')) ? "[" + a + "]" : a;
      }
      append(resolve_list_, entry);
    }
    if (resolve_list_ != nullptr) curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
    if (request_.allowed_peers) {
      allowed_.clear();
      for (const PeerAddress& p : *request_.allowed_peers) {
        if (auto b = parse_peer(p.address, p.port)) allowed_.push_back(*b);
      }
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Exchange::on_open_socket);
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }
    if (request_.direct) curl_easy_setopt(easy_, CURLOPT_PROXY, "");

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return Failure{FailureKind::setup, "could not start the HTTP request", {}};
    }
    return std::nullopt;
  }

  void close_hop() {
    if (easy_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    curl_slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
  }

  static void append(curl_slist*& list, const std::string& item) {
    if (curl_slist* l = curl_slist_append(list, item.c_str())) list = l;
  }

  // The method, body and credentials of the next hop, as browsers do it.
  void follow_redirect(const std::string& next) {
    const bool to_get = status_ == 303 ? method_ != "HEAD" : (status_ == 301 || status_ == 302) && method_ == "POST";
    if (to_get) {
      method_ = "GET";
      body_.reset();
      std::erase_if(headers_, [](const Header& h) {
        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length") ||
               iequals(h.name, "Content-Encoding") || iequals(h.name, "Transfer-Encoding");
      });
    }
    if (origin_of(url_) != origin_of(next) || !origin_of(next)) {
      std::erase_if(headers_, [](const Header& h) {
        return h.carries_secret || iequals(h.name, "Authorization") || iequals(h.name, "Cookie") ||
               iequals(h.name, "Proxy-Authorization");
      });
    }
    url_ = next;
  }

  // Drives the transfer until `ready()` holds or it ends; a failure only for
  // a cancel or a broken client. The transfer's own result is in result_.
  std::optional<Failure> pump(const std::function<bool()>& ready) {
    using Clock = std::chrono::steady_clock;
    last_arrival_ = Clock::now();  // silence counts from the start of this wait
    for (;;) {
      if (request_.canceller && request_.canceller->cancelled()) return cancelled();
      if (ready() || done_) return std::nullopt;
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return Failure{FailureKind::other, curl_multi_strerror(mc), {}};
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || done_) continue;
      int wait_ms = kPollMs;
      if (request_.idle_timeout) {
        const auto quiet_left =
            std::chrono::ceil<std::chrono::milliseconds>(last_arrival_ + *request_.idle_timeout - Clock::now());
        if (quiet_left.count() <= 0) return idle_timed_out();
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, quiet_left.count()));
      }
      mc = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return Failure{FailureKind::other, curl_multi_strerror(mc), {}};
    }
  }

  void finish_head() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      content_length_ = static_cast<std::uint64_t>(length);
    } else {
      content_length_.reset();
    }
    head_done_ = true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    x.arrived();
    const std::string_view line(data, n);
    if (x.head_done_ || line.empty()) return n;  // trailers come after the head
    if (line.starts_with("HTTP/")) {
      x.response_headers_.clear();  // a new status line: interim response or next hop
      return n;
    }
    const std::string_view content = trim_blanks(line);
    if (content.empty() && (line.starts_with("\r") || line.starts_with("\n"))) {
      long code = 0;
      curl_easy_getinfo(x.easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {
        x.finish_head();
      } else {
        x.response_headers_.clear();  // 1xx: the real head follows
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !x.response_headers_.empty()) {
      std::string& value = x.response_headers_.back().value;  // obsolete line folding
      if (!value.empty() && !content.empty()) value += ' ';
      value += content;
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    x.response_headers_.push_back(
        Header{to_lower_ascii(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    x.arrived();
    x.pending_.emplace_back(data, size * count);
    return size * count;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& x = *static_cast<Exchange*>(user);
    auto peer = peer_of(&address->addr);
    if (!peer || std::ranges::find(x.allowed_, *peer) == x.allowed_.end()) {
      x.guard_refusal_ = peer ? fmt::format("connecting to {} is not allowed", peer_text(*peer))
                              : std::string("connecting to this address is not allowed");
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  Failure failure_of(CURLcode code) const {
    Failure f;
    f.kind = kind_of(code);
    f.text = errbuf_[0] != '\0' ? std::string(trim_blanks(errbuf_)) : std::string(curl_easy_strerror(code));
    const std::string general = curl_easy_strerror(code);
    if (general != f.text) f.causes.push_back(general);
    long os_errno = 0;
    if (easy_ != nullptr && curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      f.causes.push_back(os_error_text(static_cast<int>(os_errno)));
    }
    if (guard_refusal_) {
      f.kind = FailureKind::connect;
      f.causes.push_back(*guard_refusal_);
    }
    f.text = without_urls(std::move(f.text));
    for (std::string& c : f.causes) c = without_urls(std::move(c));
    return f;
  }

  // libcurl's texts name hosts, not URLs; this keeps it so whatever they say.
  std::string without_urls(std::string text) const {
    for (const std::string& url : urls_) {
      replace_all(text, url, kUrlPlaceholder);
    }
    return text;
  }

  static Failure cancelled() { return Failure{FailureKind::cancelled, std::string(kCancelledText), {}}; }

  void arrived() {
    if (request_.idle_timeout) last_arrival_ = std::chrono::steady_clock::now();
  }

  Failure idle_timed_out() const {
    return Failure{FailureKind::timed_out,
                   fmt::format(fmt::runtime(kIdleTimedOutText), request_.idle_timeout->count()), {}};
  }

  std::unexpected<Failure> fail(Failure f) {
    failed_ = f;
    return std::unexpected(std::move(f));
  }

  std::optional<std::string> take_pending() {
    std::string out = std::move(pending_.front());
    pending_.pop_front();
    return out;
  }

  Request request_;
  std::string url_;  // of the current hop
  std::string method_;
  std::optional<std::string> body_;
  Headers headers_;
  std::vector<std::string> urls_;  // of every hop, kept out of failure texts
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point last_arrival_;  // for the idle time-out
  std::vector<BinaryPeer> allowed_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Body pieces received and not yet handed out, as libcurl delivered them:
  // one perform may read many.
  std::deque<std::string> pending_;
  std::optional<std::string> guard_refusal_;
  std::optional<Failure> failed_;
  bool ended_ = false;
};

// ---- Response -----------------------------------------------------------------

Response::Response(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return exchange_->status_; }
const Headers& Response::headers() const { return exchange_->response_headers_; }
std::optional<std::uint64_t> Response::content_length() const { return exchange_->content_length_; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  const std::string lower = to_lower_ascii(name);
  for (const Header& h : exchange_->response_headers_) {
    if (h.name == lower) return h.value;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Failure> Response::next_chunk() { return exchange_->next_chunk(); }

std::expected<Body, Failure> Response::read_body(std::uint64_t limit) {
  Body body;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    const std::uint64_t room = limit - body.bytes.size();
    if ((*chunk)->size() > room) {
      body.bytes.append(**chunk, 0, static_cast<std::size_t>(room));
      body.truncated = true;
      return body;
    }
    body.bytes += **chunk;
  }
}

std::expected<Response, Failure> send(Request request) {
  auto exchange = std::make_unique<Exchange>(std::move(request));
  if (auto failure = exchange->start()) return std::unexpected(std::move(*failure));
  return Response(std::move(exchange));
}

}  // namespace velloran::http
