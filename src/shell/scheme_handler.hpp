// The application's own scheme: the embedded interface served to the web
// views as SCHEME://localhost/PATH, and what counts as one of its pages.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/assets.hpp"

namespace velloran {

inline constexpr std::string_view kAppScheme = "velloran";
inline constexpr std::string_view kAppHost = "localhost";

// "velloran://localhost", the origin of the application's pages.
std::string app_origin();
bool is_app_page(const char* uri);
// A configured window's first page: a full address of the scheme as it is,
// anything else a path below the origin.
std::string app_page_url(std::string_view url);

// Serves the scheme from `assets` on every view of `context`, and marks it
// secure and open to CORS. The assets outlive the context.
void register_app_scheme(WebKitWebContext* context, const UiAssetSet& assets);

}  // namespace velloran
