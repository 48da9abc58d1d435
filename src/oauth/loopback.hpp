// The OAuth loopback listener: a redirect target on 127.0.0.1 for the
// authorization-code flow that the page runs in the system browser.
//
// `oauth_loopback_start` opens a listening socket and registers it;
// `oauth_loopback_wait` takes it out of the registry, waits for the browser's
// redirect, answers it with a small HTML page and replies with the query
// values of its request line; `oauth_loopback_cancel` drops a listener that
// will not be waited for. The back end checks neither `state` nor the path:
// the page owns the rest of the flow.
//
// Browsers open spare connections that never send anything (on hovering a
// link, on mouse-down, for a preconnect hint) before the one that carries
// the redirect. So the wait takes every connection that comes and answers
// the first that brings its request line; a connection that closes without
// sending anything does not end the wait, nor does one that sends nothing
// while another brings its line. It holds at most kOAuthMaxConnections at
// once (a new one pushes out the oldest that has sent nothing, else the
// oldest), and closes all of them when it ends.
//
// Bounds of the wait:
// - a request line must come within 300 seconds of the wait's start (the
//   wait sleeps in poll() until a connection or a line comes, or the time is
//   up); no connection is taken after that;
// - a connection taken shortly before the deadline has 5 seconds from its
//   arrival for its line; a line must fit in 8,192 bytes with its line feed.
// A wait that ends without a line fails with "Timed out waiting for OAuth
// consent.", or, when a connection had begun its line and ran out of time,
// with "Could not read the callback request: Connection timed out".
#pragma once

#include <chrono>
#include <cstddef>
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

// The connections a wait holds at most at once.
inline constexpr std::size_t kOAuthMaxConnections = 16;

// The time limits of a wait; tests shorten them.
struct OAuthWaitLimits {
  std::chrono::milliseconds consent_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds request_line_grace{std::chrono::seconds(5)};
};

std::expected<LoopbackStart, std::string> oauth_loopback_start(std::optional<std::uint16_t> preferred_port);

// The wait in its two steps: the listener taken out of the registry
// ("OAuth listener registry poisoned.", "OAuth callback listener not found
// (already used or expired)."), then the whole wait on the taken socket,
// which touches the registry no more and closes the socket when it ends.
std::expected<UniqueFd, std::string> take_oauth_listener(const std::string& listener_id);
std::expected<OAuthCallbackResult, std::string> wait_for_oauth_callback(UniqueFd listener,
                                                                        const OAuthWaitLimits& limits);
// Both steps, with the real limits or with `limits`.
std::expected<OAuthCallbackResult, std::string> oauth_loopback_wait(const std::string& listener_id);
std::expected<OAuthCallbackResult, std::string> oauth_loopback_wait_within(const std::string& listener_id,
                                                                           const OAuthWaitLimits& limits);

Unit oauth_loopback_cancel(const std::string& listener_id);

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
