/*
 * Holds the fixed list of ten endpoint names gathered from each area's headers, hands it out as a
 * span, and answers membership by comparing against each name in turn.
 */
#include "app/endpoint_names.hpp"

#include <algorithm>
#include <array>

#include "decisions/decision_evaluate.hpp"
#include "llm/provider_models.hpp"
#include "ollama/ollama_base.hpp"
#include "ollama/platform_package.hpp"

namespace velloran {
namespace {

constexpr std::array kEndpointNames = {
    kAnthropicEndpoint,       kOpenAiEndpoint,         kOpenRouterEndpoint, kGeminiEndpoint,
    kBedrockEndpoint,         kBedrockControlEndpoint, kOllamaEndpointName, kOllamaDownloadEndpoint,
    kOllamaChecksumsEndpoint, kDecisionEndpointName,
};

}  // namespace

std::span<const std::string_view> endpoint_names() { return kEndpointNames; }

// An exact, case-sensitive comparison against every listed name.
bool is_endpoint_name(std::string_view name) { return std::ranges::find(kEndpointNames, name) != kEndpointNames.end(); }

}  // namespace velloran
