// The model-list commands: the stored key, then the list request.
#include "llm/provider_models.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

constexpr std::string_view kBedrockKey = "bedrock";
constexpr std::string_view kChooseRegion = "Choose an AWS region first.";
constexpr std::string_view kNoBedrockKey = "No Bedrock API key configured. Add one in Settings → API Keys.";

std::string no_provider_key(std::string_view provider) {
  return fmt::format("No {} API key configured. Add one in Settings → API Keys.", provider);
}
std::string no_models_endpoint(std::string_view provider) {
  return fmt::format("Provider '{}' has no models endpoint.", provider);
}
std::string not_a_region(std::string_view region) { return fmt::format("'{}' is not an AWS region.", region); }

// The region checked and the Bedrock key read, in that order.
std::expected<std::pair<std::string, std::string>, std::string> region_and_key(std::string_view raw_region) {
  const std::string region(trim_white_space(raw_region));
  if (region.empty()) return std::unexpected(std::string(kChooseRegion));
  // It becomes one label of the host that gets the key.
  if (!is_region_label(region)) return std::unexpected(not_a_region(region));
  auto key = read_secret(kBedrockKey);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(std::string(kNoBedrockKey));
  return std::pair{region, std::move(**key)};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_provider_models(const std::string& provider) {
  const std::string id(trim_white_space(provider));
  auto key = read_secret(id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(no_provider_key(id));
  auto list = provider_list_request(id, **key);
  if (!list) return std::unexpected(no_models_endpoint(id));
  return fetch_model_list(std::move(list->request), **key, list->format, id, fmt::format("{} models", id));
}

std::expected<std::vector<std::string>, std::string> list_bedrock_models(const std::string& region) {
  auto rk = region_and_key(region);
  if (!rk) return std::unexpected(std::move(rk.error()));
  return fetch_model_list(bedrock_models_request(rk->first, rk->second), rk->second, ModelListFormat::bedrock_models,
                          "Bedrock", "Bedrock models");
}

std::expected<std::vector<std::string>, std::string> list_bedrock_inference_profiles(const std::string& region) {
  auto rk = region_and_key(region);
  if (!rk) return std::unexpected(std::move(rk.error()));
  return fetch_model_list(bedrock_profiles_request(rk->first, rk->second), rk->second,
                          ModelListFormat::bedrock_profiles, "Bedrock", "Bedrock inference-profiles");
}

}  // namespace velloran
