// The application's identity, fixed at build time.
#pragma once

#include <string_view>

namespace velloran {

inline constexpr std::string_view kProductName = "Corvek Velloran";
inline constexpr std::string_view kAppVersion = "1.0.0-beta.7";
inline constexpr std::string_view kAppIdentifier = "com.corvek.velloran";
// The maker's web address, as it appears in User-Agent texts.
inline constexpr std::string_view kMakerWebAddress = "https://corvek.com";

inline constexpr std::string_view kAppAuthors = "Corvek";
inline constexpr std::string_view kAppDescription =
    "Corvek Velloran — a visual canvas for designing, debugging, and deploying multi-agent AI workflows.";
inline constexpr std::string_view kPackageName = "corvek-velloran";

}  // namespace velloran
