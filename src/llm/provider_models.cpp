// The model-list commands: the stored key, then the list request.
#include "llm/provider_models.hpp"

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

constexpr std::string_view kBedrockKey = "bedrock";
constexpr std::string_view kChooseRegion = "Choose an AWS region first.";
constexpr std::string_view kNoBedrockKey = "No Bedrock API key configured. Add one in Settings → API Keys.";

std::string no_provider_key(std::string_view provider) {
  return fmt::format("No {} API key configured. Add one in Settings → API Keys.", quoted_value(provider));
}
std::string no_models_endpoint(std::string_view provider) {
  return fmt::format("Provider '{}' has no models endpoint.", quoted_value(provider));
}
std::string not_a_region(std::string_view region) {
  return fmt::format("'{}' is not an AWS region.", quoted_value(region));
}

}  // namespace

// The trimmed name is used both for the vault lookup and in messages; a store error passes
// through, and an absent key becomes the no-key message.
std::expected<ProviderListKey, std::string> read_provider_list_key(const std::string& provider) {
  std::string id(trim_white_space(provider));
  auto key = read_secret(id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(no_provider_key(id));
  return ProviderListKey{std::move(id), std::move(**key)};
}

// The trailing argument goes unused; the trimmed id from the start is used. A provider with a
// stored key but no list still fails, after the key read, with the no-models-endpoint message; the
// label reads for example "openai models".
std::expected<std::vector<std::string>, std::string> list_provider_models(ProviderListKey key,
                                                                          const std::string& /*provider*/) {
  const std::string& id = key.provider;
  auto list = provider_list_request(id, key.key);
  if (!list) return std::unexpected(no_models_endpoint(id));
  return fetch_model_list(std::move(list->request), key.key, list->format, id, fmt::format("{} models", id));
}

// The region is trimmed first, so " us-east-1 " counts as a region.
bool is_bedrock_region(const std::string& region) { return is_region_label(trim_white_space(region)); }

std::expected<BedrockAccess, std::string> read_bedrock_access(const std::string& raw_region) {
  std::string region(trim_white_space(raw_region));
  // A blank region gets its own message before the label check, and both checks come before the
  // vault is read.
  if (region.empty()) return std::unexpected(std::string(kChooseRegion));
  // It becomes one label of the host that gets the key.
  if (!is_region_label(region)) return std::unexpected(not_a_region(region));
  auto key = read_secret(kBedrockKey);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(std::string(kNoBedrockKey));
  return BedrockAccess{std::move(region), std::move(**key)};
}

std::expected<std::vector<std::string>, std::string> list_bedrock_models(BedrockAccess access,
                                                                         const std::string& /*region*/) {
  // `access.region` is already trimmed and checked, so the trailing argument goes unused.
  return fetch_model_list(bedrock_models_request(access.region, access.key), access.key,
                          ModelListFormat::bedrock_models, "Bedrock", "Bedrock models");
}

std::expected<std::vector<std::string>, std::string> list_bedrock_inference_profiles(BedrockAccess access,
                                                                                     const std::string& /*region*/) {
  return fetch_model_list(bedrock_profiles_request(access.region, access.key), access.key,
                          ModelListFormat::bedrock_profiles, "Bedrock", "Bedrock inference-profiles");
}

}  // namespace velloran
