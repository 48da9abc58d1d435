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
// An error status quotes the body's first 300 characters with the stored
// key, and the header values made of it, replaced by "[redacted]": a server
// may echo the request it refused.
//
// A response line longer than kMaxStreamLineBytes ends the stream with
// "error" ("Stream interrupted: ..."), so that a peer which never sends a
// line feed cannot make the buffer grow without end.
//
// The stream registers when its call arrives, in order with the calls
// around it, so a cancel sent after it is never lost to a task that has not
// started yet; it reads its key in its start, in order with the writes of
// keys around it. A stream whose registry entry is replaced by a newer one of
// the same id, once that one's request goes out, can no longer be cancelled;
// it streams on to the end of its body and sends its own final event,
// without watching the dead signal again, and its end leaves the newer entry
// in place. A newer call that fails before its request goes out replaces
// nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

// The stream's entry in the `StreamRegistry`, taken when its call arrives
// (before its task is queued), so that a cancel that arrives after the call
// always finds it; removed when the command ends. It stays pending until the
// request goes out: a call that fails before (unknown provider, key store,
// no key) leaves the registry as it found it, an earlier stream of the same
// id cancellable still.
CancelRegistration register_stream(const std::string& request_id);

// Does the page's request need the stored key (a placeholder in the URL or
// a header value)? Only then does the stream read the vault.
bool fills_api_key(const std::string& url, const TextMap& headers);

// The request as it goes out, the key filled in.
struct PreparedStream {
  http::Request request;
  std::vector<std::string> key_shown_as;  // the forms of the key it carries
};

// The stream's start, in its call's ordered step: the provider checked and
// the key read (when the request needs it), so that a key stored after the
// call is never the one it sends.
std::expected<PreparedStream, std::string> prepare_stream(const std::string& provider, const std::string& url,
                                                          const TextMap& headers, const std::string& body);

// The rest of the command: sends the prepared request and streams the
// answer. The arguments it takes after `prepared` are the command's own.
std::expected<Unit, std::string> llm_proxy_stream(CancelRegistration registration, PreparedStream prepared,
                                                  AppHandle& app, const std::string& request_id,
                                                  const std::string& provider, const std::string& url,
                                                  const TextMap& headers, const std::string& body);

Unit cancel_llm_stream(const std::string& request_id);

// The steps from registering on: sends `request` under the registration of
// `request_id` and streams the answer as events. Fails only when the
// registry was poisoned, before anything is sent. `secrets` (the forms of
// the key the request carries) are hidden in the error body that an "error"
// event quotes; the lines of a 2xx answer go out as they came.
std::expected<Unit, std::string> stream_to_events(Emitter& emitter, CancelRegistration registration,
                                                  const std::string& request_id, const std::string& provider,
                                                  http::Request request, std::vector<std::string> secrets = {});

}  // namespace velloran
