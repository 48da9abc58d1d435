#include "http/client.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "http/curl_handles.hpp"
#include "http/local_machine.hpp"
#include "http/peer_guard.hpp"
#include "http/redirects.hpp"
#include "util/os_error.hpp"
#include "util/quoted_value.hpp"
#include "util/tls_roots.hpp"
#include "util/unicode.hpp"

namespace velloran::http {
namespace {

constexpr std::string_view kCancelledText = "the request was cancelled";
constexpr std::string_view kUrlPlaceholder = "<url>";
constexpr std::string_view kHeadTooLargeText =
    "The server's response head is too large (a header line of more than {} bytes)";
constexpr std::string_view kIdleTimedOutText = "Operation timed out: nothing arrived for {} milliseconds";
// How long one wait on the network may last before the loop looks again;
// wake-ups (data, cancel) end it at once.
constexpr int kPollMs = 1000;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

}  // namespace

// ---- Exchange -----------------------------------------------------------------

// One call: the hops of its redirects, then the body of the final response.
// Everything runs on the caller's thread; only the canceller crosses threads.
class Exchange {
 public:
  explicit Exchange(Request request)
      : request_(std::move(request)),
        hop_{request_.url, request_.method, request_.body, request_.headers},
        guard_(request_.pinned_hosts, request_.allowed_peers) {
    global_init();
    if (request_.timeout) deadline_ = std::chrono::steady_clock::now() + *request_.timeout;
    multi_.reset(curl_multi_init());
    if (multi_ != nullptr && request_.canceller) request_.canceller->attach(multi_.get());
  }

  ~Exchange() {
    close_hop();
    if (request_.canceller) request_.canceller->detach();
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the hops until the head of the final response has arrived.
  std::expected<void, Failure> start() {
    if (multi_ == nullptr) return std::unexpected(Failure{FailureKind::setup, "could not create the HTTP client", {}});
    if (auto checked = check_request(); !checked) return checked;
    for (int redirects = 0;; ++redirects) {
      if (auto opened = open_hop(); !opened) return opened;
      if (auto pumped = pump([&] { return head_done_; }); !pumped) return pumped;
      if (!head_done_) {
        if (result_ != CURLE_OK) return std::unexpected(failure_of(result_));
        finish_head();
      }
      if (!request_.follow_redirects || !is_followed_redirect(status_)) return {};
      // The target is read off the head itself: the body may still be on
      // its way (or never come), and is not wanted. libcurl's own redirect
      // URL is known only once the whole transfer has ended.
      auto next = redirect_target(hop_.url, first_header("location"));
      if (!next) return {};  // a 3xx without a usable Location is the answer
      if (redirects == kMaxRedirects) {
        return std::unexpected(Failure{
            FailureKind::other, fmt::format("Maximum ({}) redirects followed", kMaxRedirects), {}});
      }
      close_hop();
      follow_redirect(hop_, status_, std::move(*next));
    }
  }

  std::expected<std::optional<std::string>, Failure> next_chunk() {
    if (failed_) return std::unexpected(*failed_);
    if (request_.canceller && request_.canceller->cancelled()) return fail(cancelled());
    if (!pending_.empty()) return take_pending();
    if (ended_) return std::nullopt;
    if (auto pumped = pump([&] { return !pending_.empty(); }); !pumped) return fail(std::move(pumped.error()));
    if (!pending_.empty()) return take_pending();
    if (result_ != CURLE_OK) return fail(failure_of(result_));
    ended_ = true;
    return std::nullopt;
  }

  int status_ = 0;
  Headers response_headers_;
  std::optional<std::uint64_t> content_length_;

 private:
  std::expected<void, Failure> check_request() const {
    if (const auto& unpinnable = guard_.unpinnable()) {
      return std::unexpected(Failure{FailureKind::setup, *unpinnable, {}});
    }
    if (!is_token(hop_.method)) return std::unexpected(Failure{FailureKind::other, "invalid HTTP method", {}});
    for (const Header& h : hop_.headers) {
      if (!is_token(h.name)) {
        return std::unexpected(Failure{
            FailureKind::other, fmt::format("invalid HTTP header name \"{}\"", quoted_value(h.name)), {}});
      }
      if (!is_valid_header_value(h.value)) {
        return std::unexpected(Failure{
            FailureKind::other, fmt::format("invalid value for HTTP header \"{}\"", quoted_value(h.name)), {}});
      }
    }
    return {};
  }

  std::expected<void, Failure> open_hop() {
    urls_.push_back(hop_.url);
    head_done_ = done_ = false;
    result_ = CURLE_OK;
    status_ = 0;
    response_headers_.clear();
    pending_.clear();
    errbuf_[0] = '\0';

    easy_.reset(curl_easy_init());
    if (easy_ == nullptr) return std::unexpected(Failure{FailureKind::setup, "could not create the HTTP client", {}});
    CURL* const easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_URL, hop_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    for (const Header& h : hop_.headers) {
      header_list_.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // No Content-Type or Expect that the caller did not give: "Name:" removes
    // the one libcurl adds for a body.
    if (!has_header(hop_.headers, "Content-Type")) header_list_.append("Content-Type:");
    if (!has_header(hop_.headers, "Expect")) header_list_.append("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_.get());

    if (hop_.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hop_.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop_.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.body->size()));
      if (hop_.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop_.method.c_str());
    } else if (hop_.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop_.method.c_str());
    }

    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                              std::chrono::steady_clock::now());
      // 0 would mean "no time-out" to libcurl; 1 ms lets it report the time-out itself.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    guard_.apply(easy);
    // A proxy would stand between the back end and the local machine, or
    // connect where the pinning and the guard never looked.
    if (request_.direct || names_local_machine(hop_.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // The roots the user named for OpenSSL (SSL_CERT_FILE), as every TLS
    // client of the back end trusts them; else libcurl's own bundle, the
    // system's.
    if (root_certificates_) curl_easy_setopt(easy, CURLOPT_CAINFO, root_certificates_->c_str());

    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      return std::unexpected(Failure{FailureKind::setup, "could not start the HTTP request", {}});
    }
    return {};
  }

  // The easy handle leaves the multi handle before it goes; its header list
  // goes after it.
  void close_hop() {
    if (easy_ != nullptr) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      easy_.reset();
    }
    header_list_.reset();
  }

  // Drives the transfer until `ready()` holds or it ends; a failure only for
  // a cancel or a broken client. The transfer's own result is in result_.
  std::expected<void, Failure> pump(const std::function<bool()>& ready) {
    using Clock = std::chrono::steady_clock;
    last_arrival_ = Clock::now();  // silence counts from the start of this wait
    for (;;) {
      if (request_.canceller && request_.canceller->cancelled()) return std::unexpected(cancelled());
      if (ready() || done_) return {};
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) return std::unexpected(Failure{FailureKind::other, curl_multi_strerror(mc), {}});
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_.get()) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || done_) continue;
      int wait_ms = kPollMs;
      if (request_.idle_timeout) {
        const auto quiet_left = std::chrono::ceil<std::chrono::milliseconds>(last_arrival_ + *request_.idle_timeout -
                                                                             Clock::now());
        if (quiet_left.count() <= 0) return std::unexpected(idle_timed_out());
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, quiet_left.count()));
      }
      mc = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return std::unexpected(Failure{FailureKind::other, curl_multi_strerror(mc), {}});
    }
  }

  void finish_head() {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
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
      curl_easy_getinfo(x.easy_.get(), CURLINFO_RESPONSE_CODE, &code);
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
    x.response_headers_.push_back(Header{to_lower_ascii(trim_blanks(line.substr(0, colon))),
                                         std::string(trim_blanks(line.substr(colon + 1)))});
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    x.arrived();
    x.pending_.emplace_back(data, size * count);
    return size * count;
  }

  Failure failure_of(CURLcode code) const {
    Failure f;
    f.kind = kind_of(code);
    f.text = errbuf_[0] != '\0' ? std::string(trim_blanks(errbuf_)) : std::string(curl_easy_strerror(code));
    // libcurl refuses a header line past its limit as if memory ran out.
    if (code == CURLE_OUT_OF_MEMORY && !head_done_)
      f.text = fmt::format(fmt::runtime(kHeadTooLargeText), CURL_MAX_HTTP_HEADER);
    const std::string general = curl_easy_strerror(code);
    if (general != f.text) f.causes.push_back(general);
    long os_errno = 0;
    if (easy_ != nullptr && curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      f.causes.push_back(os_error_text(static_cast<int>(os_errno)));
    }
    if (const auto& refusal = guard_.refusal()) {
      f.kind = FailureKind::connect;
      f.causes.push_back(*refusal);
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

  std::string_view first_header(std::string_view lower_name) const {
    for (const Header& h : response_headers_) {
      if (h.name == lower_name) return h.value;
    }
    return {};
  }

  static Failure cancelled() { return Failure{FailureKind::cancelled, std::string(kCancelledText), {}}; }

  void arrived() {
    if (request_.idle_timeout) last_arrival_ = std::chrono::steady_clock::now();
  }

  Failure idle_timed_out() const {
    return Failure{
        FailureKind::timed_out, fmt::format(fmt::runtime(kIdleTimedOutText), request_.idle_timeout->count()), {}};
  }

  // Keeps the failure, so that every further read repeats it.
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
  Hop hop_;                        // what the current hop sends
  std::vector<std::string> urls_;  // of every hop, kept out of failure texts
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point last_arrival_;  // for the idle time-out
  PeerGuard guard_;
  std::optional<std::string> root_certificates_ = root_certificates_from_environment();

  CurlMulti multi_;
  CurlEasy easy_;  // of the current hop
  CurlList header_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Body pieces received and not yet handed out, as libcurl delivered them:
  // one perform may read many.
  std::deque<std::string> pending_;
  std::optional<Failure> failed_;  // the failure every further read repeats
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
  if (auto started = exchange->start(); !started) return std::unexpected(std::move(started.error()));
  return Response(std::move(exchange));
}

}  // namespace velloran::http
