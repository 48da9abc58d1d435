// Provider model lists: `list_provider_models` (anthropic, openai, openrouter,
// gemini), `list_bedrock_models` and `list_bedrock_inference_profiles` (for a
// region). Each reads the stored key, sends one GET and replies with the ids
// sorted by their bytes, duplicates removed. Messages never hold the request
// URL: the gemini key travels in its query. An error body that echoes the
// request has the key, and the credential made of it, as "[redacted]".
//
// The provider bases are compiled in and overridable by the endpoint names
// "anthropic", "openai", "openrouter", "gemini", "bedrock" and
// "bedrock-control"; in the two Bedrock ones "{region}" stands for the region.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace velloran {

// The endpoint names of the provider bases.
inline constexpr std::string_view kAnthropicEndpoint = "anthropic";
inline constexpr std::string_view kOpenAiEndpoint = "openai";
inline constexpr std::string_view kOpenRouterEndpoint = "openrouter";
inline constexpr std::string_view kGeminiEndpoint = "gemini";
inline constexpr std::string_view kBedrockEndpoint = "bedrock";
inline constexpr std::string_view kBedrockControlEndpoint = "bedrock-control";

// Each command reads its key in its call's ordered start, so that a key
// stored after the call is never the one it sends; the list is then
// fetched with what the start read. The arguments after it are the
// command's own.
struct ProviderListKey {
  std::string provider;  // trimmed
  std::string key;
};
std::expected<ProviderListKey, std::string> read_provider_list_key(const std::string& provider);
std::expected<std::vector<std::string>, std::string> list_provider_models(ProviderListKey key,
                                                                          const std::string& provider);

struct BedrockAccess {
  std::string region;  // trimmed, a valid region label
  std::string key;
};
// Only a region that can be used reads the key.
bool is_bedrock_region(const std::string& region);
// The region checked, then the Bedrock key read.
std::expected<BedrockAccess, std::string> read_bedrock_access(const std::string& region);
std::expected<std::vector<std::string>, std::string> list_bedrock_models(BedrockAccess access,
                                                                         const std::string& region);
std::expected<std::vector<std::string>, std::string> list_bedrock_inference_profiles(BedrockAccess access,
                                                                                     const std::string& region);

// ---- the pieces, for the commands and their tests ---------------------------------

enum class ModelListFormat {
  provider,          // ProviderModelsResponse {data: [{id}]}, entries without id skipped
  gemini,            // GeminiModelsResponse {models: [{name}]}, "models/" taken off
  bedrock_models,    // BedrockModelsResponse {data: [{id}]}, id required
  bedrock_profiles,  // ListInferenceProfilesResponse {inferenceProfileSummaries: [{inferenceProfileId}]}
};

// The ids of a response body in their order. Strict: one JSON object and
// nothing after it, a listed key given twice or of another type fails.
std::expected<std::vector<std::string>, std::string> parse_model_list(ModelListFormat format, std::string_view body);

// The list request of a provider, or none for a provider without a list.
struct ProviderList {
  http::Request request;
  ModelListFormat format;
};
std::optional<ProviderList> provider_list_request(std::string_view provider, std::string_view key);

// A region fit to stand as one label of a host name.
bool is_region_label(std::string_view region);
http::Request bedrock_models_request(std::string_view region, std::string_view key);
http::Request bedrock_profiles_request(std::string_view region, std::string_view key);

// How long a list request may take and how large its answer may be. A
// server that accepts and then stays silent, or trickles, must not keep the
// task alive for ever, nor a huge body fill memory.
struct ModelListBounds {
  // Without a byte arriving: while connecting, before the head, in the body.
  std::chrono::milliseconds silence = std::chrono::seconds(30);
  // The whole exchange.
  std::chrono::milliseconds whole = std::chrono::minutes(2);
  // Body bytes; the largest real lists are a few MiB.
  std::uint64_t max_body_bytes = 32 * 1024 * 1024;
};

// Sends the request and gathers the sorted unique ids. `reach_name` names the
// service in "Could not reach {}: {}", `label` the list in the others. A
// time-out before the head is a could-not-reach failure, one in the body or
// a body over the limit a could-not-parse one. `key`, the stored key the
// request carries, and the header values made of it are hidden in the error
// body that a failed status quotes.
std::expected<std::vector<std::string>, std::string> fetch_model_list(http::Request request, std::string_view key,
                                                                      ModelListFormat format,
                                                                      std::string_view reach_name,
                                                                      std::string_view label,
                                                                      const ModelListBounds& bounds = {});

}  // namespace velloran
