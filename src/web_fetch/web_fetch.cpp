/*
 * Reads one public web page, following redirects by hand so that each hop is checked before a
 * connection opens. PageReading::run validates the URL and asks judge_host for the addresses the
 * host may be reached at. It then sends a request that may connect only there, with the name
 * pinned to those addresses; a 3xx reply makes the next hop from its Location header. One
 * deadline, set at construction, bounds all hops and lookups together. Failures come back as a
 * message or as TimedOut, which fetch_web_page turns into a message naming the configured timeout.
 */
#include "web_fetch/web_fetch.hpp"

#include <algorithm>
#include <array>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "http/client.hpp"
#include "util/identity.hpp"
#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,text/plain;q=0.9,text/markdown;q=0.9,application/json;q=0.8,*/*;q=0.3";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string user_agent() { return fmt::format("CorvekVelloran/1.0 (+{}) page-reader", kMakerWebAddress); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Everything before the first ';', with blanks trimmed: "text/html; charset=utf-8" gives
// "text/html".
std::string_view media_type(std::string_view header) { return trim_blanks(header.substr(0, header.find(';'))); }

// The timer ran out; the caller writes the message.
struct TimedOut {};
using Failed = std::variant<std::string, TimedOut>;

// One hop's target: where it may connect, and the pinning for a name.
struct Target {
  std::vector<http::PeerAddress> allowed;
  // Left empty for a literal address, which needs no lookup.
  std::vector<http::PinnedHost> pinned;
};

class PageReading {
 public:
  PageReading(std::uint64_t limit, const PageReaderHooks& hooks)
      : limit_(limit), hooks_(hooks), deadline_(Clock::now() + hooks.timeout) {}

  std::expected<WebFetchResult, Failed> run(const std::string& url);

 private:
  std::expected<Target, Failed> judge_host(const url::Url& address);
  // Rounded up and never below 1 ms, so a deadline 0.4 ms away, or already past, still gives the
  // client a positive timeout.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()),
                    std::chrono::milliseconds(1));
  }

  std::uint64_t limit_;
  // Held by reference. fetch_web_page's hooks parameter outlives the temporary reading, so this
  // stays valid for the whole run.
  const PageReaderHooks& hooks_;
  Clock::time_point deadline_;
};

std::expected<Target, Failed> PageReading::judge_host(const url::Url& address) {
  const std::string host(address.hostname());
  // With no port in the URL, https uses 443 and http uses 80.
  const std::uint16_t port = address.port_number().value_or(address.scheme() == "https" ? 443 : 80);
  Target target;
  // Brackets are stripped so that a bracketed IPv6 host parses as a literal; the refusal message
  // still names the host as written.
  if (auto literal = IpAddress::parse(strip_host_brackets(host))) {
    if (!hooks_.judge(*literal, port)) return std::unexpected(not_public_message(host));
    target.allowed.push_back({literal->text(), port});
    return target;
  }
  if (is_local_host_name(host)) return std::unexpected(not_public_message(host));
  // Such a name cannot be looked up, or the connection not be pinned to
  // what a lookup answered.
  if (auto refusal = host_name_refusal(host)) return std::unexpected(std::move(*refusal));

  Resolution resolution = resolve_until(hooks_.resolve, host, port, deadline_);
  if (resolution.timed_out) return std::unexpected(TimedOut{});
  // A resolver error and an empty list are both reported as a failure to resolve.
  if (!resolution.answer || resolution.answer->empty()) {
    return std::unexpected(fmt::format("Could not resolve {}.", quoted_value(host)));
  }
  std::vector<std::string> addresses;
  for (const IpAddress& a : *resolution.answer) {
    // One non-public address refuses the whole host, so a name cannot mix public and private
    // answers.
    if (!hooks_.judge(a, port)) return std::unexpected(not_public_message(host));
    addresses.push_back(a.text());
    target.allowed.push_back({addresses.back(), port});
  }
  // The client looks names up with and without a final dot as two names.
  target.pinned.push_back({host, port, addresses});
  const std::string other = host.ends_with('.') ? host.substr(0, host.size() - 1) : host + ".";
  // For the host "." the other spelling is empty and is not pinned.
  if (!other.empty()) target.pinned.push_back({other, port, addresses});
  return target;
}

std::expected<WebFetchResult, Failed> PageReading::run(const std::string& url) {
  auto current = validate_page_url(url);
  if (!current) return std::unexpected(std::move(current.error()));

  // hop counts the redirects already followed, and every hop shares the one deadline.
  for (int hop = 0;; ++hop) {
    const std::string host(current->hostname());
    if (host.empty()) return std::unexpected(fmt::format("'{}' has no host.", quoted_value(current->href())));
    auto target = judge_host(*current);
    if (!target) return std::unexpected(std::move(target.error()));

    http::Request request("GET", current->href());
    request.headers = {{"User-Agent", user_agent()}, {"Accept", std::string(kAccept)}};
    request.follow_redirects = false;
    request.direct = true;  // a proxy would connect where no judge looked
    request.pinned_hosts = std::move(target->pinned);
    request.allowed_peers = std::move(target->allowed);
    // Each hop gets only what remains of the shared deadline.
    request.timeout = left();
    auto response = http::send(std::move(request));
    if (!response) {
      const http::Failure& f = response.error();
      if (f.timed_out()) return std::unexpected(TimedOut{});
      if (f.kind == http::FailureKind::setup) {
        return std::unexpected(fmt::format("Could not prepare the request: {}", f.text));
      }
      return std::unexpected(fmt::format("Could not reach {}: {}", quoted_value(host), f.text));
    }

    const int status = response->status();
    if (status >= 300 && status <= 399) {
      // Hops 0 through kPageRedirects-1 may redirect, so kPageRedirects redirects are followed and
      // the next 3xx is refused.
      if (hop == kPageRedirects) {
        return std::unexpected(fmt::format("Too many redirects (more than {}) reading {}.", kPageRedirects,
                                           quoted_value(url)));
      }
      const auto location = response->header("location");
      if (!location || !http::is_visible_ascii(*location)) {
        return std::unexpected(fmt::format("{} redirected without a Location header.", quoted_value(host)));
      }
      auto joined = url::parse(*location, &*current);
      if (!joined) return std::unexpected(fmt::format("{} redirected to an invalid URL.", quoted_value(host)));
      // The new target passes the same scheme and credential rules as the first URL; its host is
      // judged at the top of the next hop.
      auto next = validate_page_url(joined->href());
      if (!next) return std::unexpected(std::move(next.error()));
      current = std::move(next);
      continue;
    }

    WebFetchResult result;
    result.status = static_cast<std::uint16_t>(status);
    result.final_url = current->href();
    // A missing or non-visible Content-Type is not refused: the body is still read, and
    // content_type stays unset.
    if (const auto type = response->header("content-type"); type && http::is_visible_ascii(*type)) {
      if (!is_readable_content_type(*type)) {
        return std::unexpected(fmt::format("{} is {}, not a readable page.", quoted_value(result.final_url),
                                           quoted_value(media_type(*type))));
      }
      result.content_type = std::string(*type);
    }
    auto body = response->read_body(limit_);
    if (!body) {
      if (body.error().timed_out()) return std::unexpected(TimedOut{});
      return std::unexpected(fmt::format("Could not read the page: {}", body.error().text));
    }
    result.truncated = body->truncated;
    // truncated is passed on so that a multi-byte character cut by the limit does not end the text
    // in replacement characters.
    result.body = decode_page_body(body->bytes, body->truncated);
    return result;
  }
}

}  // namespace

OrderedJson to_reply(const WebFetchResult& result) {
  OrderedJson reply = OrderedJson::object();
  reply["status"] = result.status;
  reply["finalUrl"] = result.final_url;
  // An absent type is written as JSON null rather than left out.
  reply["contentType"] = result.content_type ? OrderedJson(*result.content_type) : OrderedJson(nullptr);
  reply["body"] = result.body;
  reply["truncated"] = result.truncated;
  return reply;
}

std::uint64_t page_byte_limit(std::optional<std::uint64_t> max_bytes) {
  if (!max_bytes) return kDefaultPageBytes;
  // A limit outside the range is moved to its nearer end rather than refused.
  return std::clamp(*max_bytes, kSmallestPageBytes, kLargestPageBytes);
}

bool is_readable_content_type(std::string_view header) {
  // Compared lower-cased and without parameters, so "Text/HTML; charset=UTF-8" is readable.
  const std::string type = to_lower_ascii(media_type(header));
  static constexpr std::array<std::string_view, 6> kReadable = {
      "application/json",    "application/xml",      "application/ld+json",
      "application/rss+xml", "application/atom+xml", "application/xhtml+xml",
  };
  return type.starts_with("text/") || std::ranges::find(kReadable, type) != kReadable.end();
}

std::string decode_page_body(std::string_view bytes, bool truncated) {
  std::string text = utf8_lossy(bytes);
  // Every trailing replacement character is dropped, including any that were in the page itself.
  if (truncated) {
    while (text.ends_with(kReplacement)) text.resize(text.size() - kReplacement.size());
  }
  return text;
}

std::expected<WebFetchResult, std::string> fetch_web_page(const std::string& url, std::uint64_t byte_limit,
                                                          const PageReaderHooks& hooks) {
  auto result = PageReading(byte_limit, hooks).run(url);
  if (result) return std::move(*result);
  if (auto* message = std::get_if<std::string>(&result.error())) return std::unexpected(std::move(*message));
  const double seconds = std::chrono::duration<double>(hooks.timeout).count();
  // {:g} drops needless digits: a 30 s timeout prints "30" and 2.5 s prints "2.5".
  return std::unexpected(fmt::format("Timed out after {:g} s reading {}.", seconds, quoted_value(url)));
}

std::expected<WebFetchResult, std::string> web_fetch(const std::string& url, std::optional<std::uint64_t> max_bytes) {
  return fetch_web_page(url, page_byte_limit(max_bytes));
}

}  // namespace velloran
