// The command half of the model stream proxy: the provider key filled in
// where the page's placeholder stands, and nowhere else.
#include "llm/llm_proxy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "llm/response_text.hpp"
#include "vault/secret_commands.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

std::string no_api_key(std::string_view provider) {
  return fmt::format("No API key configured for {}. Add one in Settings.", provider);
}

bool holds_placeholder(std::string_view text) { return text.find(kApiKeyPlaceholder) != std::string_view::npos; }

}  // namespace

// Each pass copies the text before the first placeholder, then the key, then drops everything
// through the placeholder's end from the view, so a key that itself holds "{{API_KEY}}" is never
// searched again. Example: "a{{API_KEY}}b{{API_KEY}}" with key "K" gives "aKbK"; text without a
// placeholder comes back unchanged.
std::string fill_api_key_placeholder(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at; (at = text.find(kApiKeyPlaceholder)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out.append(key);
    text.remove_prefix(at + kApiKeyPlaceholder.size());
  }
  out.append(text);
  return out;
}

// Only the URL and the header values are searched; a placeholder in a header name or in the body
// is left as it stands and reads no key.
bool fills_api_key(const std::string& url, const TextMap& headers) {
  return holds_placeholder(url) ||
         std::ranges::any_of(headers, [](const auto& h) { return holds_placeholder(h.second); });
}

std::expected<PreparedStream, std::string> prepare_stream(const std::string& provider, const std::string& url,
                                                          const TextMap& headers, const std::string& body) {
  // The provider is checked before anything else, so an unknown provider fails without touching
  // the vault.
  if (auto known = check_provider(provider); !known) return std::unexpected(known.error());

  PreparedStream prepared{http::Request("POST", url), {}};
  http::Request& request = prepared.request;
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  request.body = body;
  // Without a placeholder the request goes out as the page wrote it, with `key_shown_as` empty and
  // no vault read.
  if (!fills_api_key(url, headers)) return prepared;

  auto key = read_secret(provider);
  if (!key) return std::unexpected(std::move(key.error()));
  // `read_secret` gives an error from the store, which is passed through, or no value when nothing
  // is stored, which becomes the no-key message.
  if (!*key) return std::unexpected(no_api_key(provider));
  request.url = fill_api_key_placeholder(url, **key);
  for (http::Header& h : request.headers) {
    if (!holds_placeholder(h.value)) continue;
    h.value = fill_api_key_placeholder(h.value, **key);
    h.carries_secret = true;
  }
  // The forms are gathered after the filling and the marking above, so header values that wrap the
  // key are hidden as well as the key.
  prepared.key_shown_as = key_forms(**key, request);
  return prepared;
}

// The trailing arguments go unused: `prepared` already holds the request built from them.
std::expected<Unit, std::string> llm_proxy_stream(CancelRegistration registration, PreparedStream prepared,
                                                  AppHandle& app, const std::string& request_id,
                                                  const std::string& provider, const std::string& /*url*/,
                                                  const TextMap& /*headers*/, const std::string& /*body*/) {
  return stream_to_events(app, std::move(registration), request_id, provider, std::move(prepared.request),
                          std::move(prepared.key_shown_as));
}

}  // namespace velloran
