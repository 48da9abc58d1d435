// The names of the compiled-in remote addresses (util/endpoints.hpp) that
// the headless driver's --endpoint may point elsewhere, each area's own.
#pragma once

#include <span>
#include <string_view>

namespace velloran {

std::span<const std::string_view> endpoint_names();

// Whether `name` is one of them.
bool is_endpoint_name(std::string_view name);

}  // namespace velloran
