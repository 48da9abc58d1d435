// The model stream proxy: `llm_proxy_stream` fills the stored provider key
// into a request that the page built, sends it and forwards the response body
// line by line as "llm-stream-event" events; `cancel_llm_stream` stops it.
//
// Once the request has gone out, the request id gets exactly one final event,
// "done" or "error", and the command succeeds; a failure before that (unknown
// provider, key store, missing key, poisoned registry) fails the command and
// sends nothing. A cancel ends the stream with "done" at once in every phase,
// also while the server is silent or the response head has not come yet;
// when a piece of the body and the cancel are ready together, the cancel wins.
//
// A response line longer than kMaxStreamLineBytes ends the stream with
// "error" ("Stream interrupted: ..."), so that a peer which never sends a
// line feed cannot make the buffer grow without end.
//
// A stream whose registry entry is replaced by a newer one of the same id can
// no longer be cancelled; it streams on to the end of its body and sends its
// own final event, without watching the dead signal again.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/app_handle.hpp"
#include "commands/args.hpp"
#include "commands/reply.hpp"
#include "http/client.hpp"
#include "llm/cancel_state.hpp"

namespace velloran {

inline constexpr std::string_view kApiKeyPlaceholder = "{{API_KEY}}";

// The longest response line forwarded (text, line feed not counted); a
// longer one ends the stream with an "error" event. Generous: one line may
// carry a whole generated image in base64.
inline constexpr std::size_t kMaxStreamLineBytes = 8 * 1024 * 1024;

// The process-wide `StreamRegistry`.
CancelRegistry& stream_registry();

// Every "{{API_KEY}}" of `text` replaced by `key`, left to right.
std::string fill_api_key_placeholder(std::string_view text, std::string_view key);

// Removes the registry entry of `request_id`, whichever it is.
void unregister_stream(const std::string& request_id);

std::expected<Unit, std::string> llm_proxy_stream(AppHandle& app, const std::string& request_id,
                                                  const std::string& provider, const std::string& url,
                                                  const TextMap& headers, const std::string& body);

Unit cancel_llm_stream(const std::string& request_id);

// The steps from registering on: registers `request_id`, sends `request`,
// streams the answer as events and unregisters. Fails only when the registry
// is poisoned, before anything is sent.
std::expected<Unit, std::string> stream_to_events(Emitter& emitter, const std::string& request_id,
                                                  const std::string& provider, http::Request request);

}  // namespace velloran
