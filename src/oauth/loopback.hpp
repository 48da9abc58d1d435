// The OAuth loopback listener: a redirect target on 127.0.0.1 for the
// authorization-code flow that the page runs in the system browser.
//
// `oauth_loopback_start` opens a listening socket and registers it;
// `oauth_loopback_wait` takes it out of the registry, accepts exactly one
// connection, answers it with a small HTML page and replies with the query
// values of its request line; `oauth_loopback_cancel` drops a listener that
// will not be waited for. The back end checks neither `state` nor the path:
// the page owns the rest of the flow.
//
// Bounds of the wait:
// - a connection must come within 300 seconds of the wait's start (the
//   listener is polled every 150 milliseconds, without blocking in accept);
// - the request line must then arrive by that same deadline, or within 5
//   seconds of the connection when less of the deadline is left, and must fit
//   in 8,192 bytes with its line feed, so that a client that connects and
//   sends nothing, or never ends its line, cannot hold the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/reply.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace velloran {

struct LoopbackStart {
  std::string listener_id;
  std::string redirect_uri;
};
OrderedJson to_reply(const LoopbackStart& start);

struct OAuthCallbackResult {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
OrderedJson to_reply(const OAuthCallbackResult& result);

// Listener id to a listening socket on 127.0.0.1.
using OAuthListenerRegistry = Guarded<std::map<std::string, UniqueFd>>;
OAuthListenerRegistry& oauth_listener_registry();

std::expected<LoopbackStart, std::string> oauth_loopback_start(std::optional<std::uint16_t> preferred_port);
Unit oauth_loopback_cancel(const std::string& listener_id);

// The time limits of a wait; tests shorten them.
struct OAuthWaitLimits {
  std::chrono::milliseconds consent_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds poll_interval{150};
  std::chrono::milliseconds request_line_grace{std::chrono::seconds(5)};
};
std::expected<OAuthCallbackResult, std::string> oauth_loopback_wait_within(const std::string& listener_id,
                                                                           const OAuthWaitLimits& limits);

// The wait in two parts: the listener is taken out of the registry in the
// call's ordered start, so that a cancel sent after the wait finds nothing
// to remove, and the wait then runs on the socket it took.
std::expected<UniqueFd, std::string> take_oauth_listener(const std::string& listener_id);
std::expected<OAuthCallbackResult, std::string> wait_for_oauth_callback(UniqueFd listener,
                                                                        const OAuthWaitLimits& limits);
// The command's task: the wait with its limits, on what its start took.
std::expected<OAuthCallbackResult, std::string> oauth_loopback_wait(UniqueFd listener, const std::string& listener_id);

// The query of a request line as a map: names as they stand, values with "+"
// as a space and then %XX decoded (a "%" without two hexadecimal digits after
// it stays), as UTF-8 with U+FFFD for invalid sequences. A piece without "="
// is skipped; a repeated name keeps its last value.
using CallbackQuery = std::map<std::string, std::string>;
CallbackQuery parse_query_string(std::string_view request_line);

// The whole HTTP answer to the browser: the success page when the query has
// a `code`, else the failure page.
std::string oauth_result_response(const CallbackQuery& query);
// Writes that answer to the connection; a write error is ignored.
void write_oauth_result_page(int connection, const CallbackQuery& query);

}  // namespace velloran
