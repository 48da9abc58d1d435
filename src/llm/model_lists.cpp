// Requests and responses of the provider model lists.
#include <algorithm>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "http/status.hpp"
#include "llm/provider_models.hpp"
#include "llm/response_text.hpp"
#include "util/endpoints.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
constexpr std::string_view kOpenAiBase = "https://api.openai.com";
constexpr std::string_view kOpenRouterBase = "https://openrouter.ai";
constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com";
constexpr std::string_view kBedrockBase = "https://bedrock-mantle.{region}.api.aws";
constexpr std::string_view kBedrockControlBase = "https://bedrock.{region}.amazonaws.com";
constexpr std::string_view kRegionSlot = "{region}";
constexpr std::string_view kGeminiNamePrefix = "models/";

// Where the id list sits in a response and which member of each entry is its id; `id_required`
// decides whether an entry without that member fails the parse or is skipped.
struct ListShape {
  std::string_view list_key;
  std::string_view id_key;
  bool id_required;
};

constexpr ListShape shape_of(ModelListFormat format) {
  switch (format) {
    case ModelListFormat::provider: return {"data", "id", false};
    case ModelListFormat::gemini: return {"models", "name", false};
    case ModelListFormat::bedrock_models: return {"data", "id", true};
    case ModelListFormat::bedrock_profiles: return {"inferenceProfileSummaries", "inferenceProfileId", true};
  }
  // Reached only for a value outside the four enumerators, giving empty keys.
  return {};
}

std::string bearer(std::string_view key) { return fmt::format("Bearer {}", key); }

// Every "{region}" slot of the base, whether compiled in or overridden, takes the region; with
// "us-east-1" the Bedrock host gets "us-east-1" as its second label.
std::string regional_base(std::string_view name, std::string_view compiled, std::string_view region) {
  std::string base = endpoint(name, compiled);
  replace_all(base, kRegionSlot, region);
  return base;
}

http::Request get_with_bearer(std::string url, std::string_view key) {
  http::Request r("GET", std::move(url));
  // Marked as carrying the secret, so `key_forms` also hides the whole "Bearer <key>" value in an
  // error body.
  r.headers = {{"Authorization", bearer(key), /*carries_secret=*/true}};
  return r;
}

std::string could_not_reach(std::string_view name, std::string_view cause) {
  return fmt::format("Could not reach {}: {}", name, cause);
}
std::string request_failed(std::string_view label, int status, std::string_view excerpt) {
  return fmt::format("{} request failed ({}): {}", label, http::status_text(status), excerpt);
}
std::string could_not_parse(std::string_view label, std::string_view cause) {
  return fmt::format("Could not parse the {} response: {}", label, cause);
}
std::string body_too_large(std::uint64_t limit) { return fmt::format("the response is larger than {} bytes", limit); }

}  // namespace

// The body must parse as JSON with an object on top; a list member that is absent yields an empty
// list rather than an error, while one of another type fails with its path.
std::expected<std::vector<std::string>, std::string> parse_model_list(ModelListFormat format, std::string_view body) {
  const ListShape shape = shape_of(format);
  auto doc = parse_json(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const RecordReader top(RecordPlace{doc->value, *doc, "", ""});
  if (auto bad = top.shape_error()) return std::unexpected(std::move(*bad));
  auto list = top.member(shape.list_key);
  if (!list) return std::unexpected(std::move(list.error()));

  std::vector<std::string> ids;
  if (*list == nullptr) return ids;
  if (!(*list)->is_array()) {
    return std::unexpected(detail_at(shape.list_key, invalid_type(**list, kExpectList)));
  }
  // Each entry gets the list's pointer followed by "/i" and its element path, so a bad entry's
  // message names that exact entry.
  const std::string list_pointer = json_pointer_child("", shape.list_key);
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const RecordReader entry(RecordPlace{(**list)[i], *doc, fmt::format("{}/{}", list_pointer, i),
                                         element_path(shape.list_key, i)});
    if (auto bad = entry.shape_error()) return std::unexpected(std::move(*bad));
    std::optional<std::string> id;
    if (shape.id_required) {
      auto v = entry.required_text(shape.id_key);
      if (!v) return std::unexpected(std::move(v.error()));
      id = std::move(*v);
    } else {
      auto v = entry.optional_text(shape.id_key);
      if (!v) return std::unexpected(std::move(v.error()));
      id = std::move(*v);
    }
    // Only an optional id can be missing here; a missing required id has already failed above.
    if (!id) continue;
    // "models/gemini-pro" becomes "gemini-pro"; a name without the prefix is kept whole.
    if (format == ModelListFormat::gemini && id->starts_with(kGeminiNamePrefix)) id->erase(0, kGeminiNamePrefix.size());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// An unknown provider gives no request, which the command reports as having no models endpoint;
// the Anthropic key travels in a marked header, the OpenAI and OpenRouter keys as bearer
// credentials.
std::optional<ProviderList> provider_list_request(std::string_view provider, std::string_view key) {
  if (provider == "anthropic") {
    http::Request r("GET", endpoint(kAnthropicEndpoint, kAnthropicBase) + "/v1/models?limit=1000");
    r.headers = {{"x-api-key", std::string(key), /*carries_secret=*/true}, {"anthropic-version", "2023-06-01"}};
    return ProviderList{std::move(r), ModelListFormat::provider};
  }
  if (provider == "openai") {
    return ProviderList{get_with_bearer(endpoint(kOpenAiEndpoint, kOpenAiBase) + "/v1/models", key),
                        ModelListFormat::provider};
  }
  if (provider == "openrouter") {
    return ProviderList{get_with_bearer(endpoint(kOpenRouterEndpoint, kOpenRouterBase) + "/api/v1/models", key),
                        ModelListFormat::provider};
  }
  // No header is marked here, so `key_forms` yields only the bare key for this request.
  if (provider == "gemini") {
    // The key goes into the query as it stands.
    return ProviderList{
        http::Request("GET", fmt::format("{}/v1beta/models?key={}", endpoint(kGeminiEndpoint, kGeminiBase), key)),
        ModelListFormat::gemini};
  }
  return std::nullopt;
}

// Only ASCII letters, digits and hyphens pass, and the label must not be empty: "us-east-1"
// passes, while "us.east" fails because a dot would add a host label.
bool is_region_label(std::string_view region) {
  return !region.empty() && std::ranges::all_of(region, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

http::Request bedrock_models_request(std::string_view region, std::string_view key) {
  return get_with_bearer(regional_base(kBedrockEndpoint, kBedrockBase, region) + "/v1/models", key);
}

http::Request bedrock_profiles_request(std::string_view region, std::string_view key) {
  return get_with_bearer(regional_base(kBedrockControlEndpoint, kBedrockControlBase, region) +
                             "/inference-profiles?typeEquals=SYSTEM_DEFINED&maxResults=1000",
                         key);
}

std::expected<std::vector<std::string>, std::string> fetch_model_list(http::Request request, std::string_view key,
                                                                      ModelListFormat format,
                                                                      std::string_view reach_name,
                                                                      std::string_view label,
                                                                      const ModelListBounds& bounds) {
  request.idle_timeout = bounds.silence;
  request.timeout = bounds.whole;
  // The forms are taken before the request is moved into `send`, since the moved-from request can
  // no longer be read.
  const std::vector<std::string> secrets = key_forms(key, request);
  auto response = http::send(std::move(request));
  if (!response) return std::unexpected(could_not_reach(reach_name, response.error().text));
  if (!is_success_status(response->status())) {
    return std::unexpected(request_failed(label, response->status(), body_excerpt(*response, secrets)));
  }
  const std::uint64_t limit = bounds.max_body_bytes;
  // A declared length over the limit fails before any body byte is read; a missing length counts
  // as zero and leaves the check to `read_body`, whose `truncated` flag catches an oversized body.
  if (response->content_length().value_or(0) > limit)
    return std::unexpected(could_not_parse(label, body_too_large(limit)));
  auto body = response->read_body(limit);
  if (!body) return std::unexpected(could_not_parse(label, body.error().text));
  if (body->truncated) return std::unexpected(could_not_parse(label, body_too_large(limit)));
  auto ids = parse_model_list(format, body->bytes);
  if (!ids) return std::unexpected(could_not_parse(label, ids.error()));
  std::ranges::sort(*ids);
  // `unique` removes only adjacent duplicates, hence the sort first: ["b","a","b"] becomes
  // ["a","b"].
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return std::move(*ids);
}

}  // namespace velloran
