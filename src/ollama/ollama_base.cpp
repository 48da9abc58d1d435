/*
 * Resolves the Ollama base address and turns byte counts into a clamped whole percentage.
 */
#include "ollama/ollama_base.hpp"

#include <algorithm>
#include <limits>

#include "util/endpoints.hpp"

namespace velloran {

std::string ollama_base_url(const std::optional<std::string>& base_url) {
  if (base_url) return *base_url;
  return endpoint(kOllamaEndpointName, kDefaultOllamaBase);
}

std::uint32_t progress_percent(std::uint64_t part, std::uint64_t whole) {
  // For example, 3 of 8 gives 37.5, which is cut to 37; the clamp keeps a very large ratio within
  // uint32 before the cast.
  const double percent = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp(percent, 0.0, kMax));
}

}  // namespace velloran
