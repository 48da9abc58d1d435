// The resources family: releasing a handle that an operation returned.
#include <fmt/format.h>

#include "shell/plugins.hpp"

namespace velloran {
namespace {

constexpr std::string_view kUnknownResource = "Resource id {} is invalid.";

}  // namespace

Plugin resources_plugin() {
  Operations ops;
  ops["close"] = immediate([](OpCall& c) -> OpResult {
    auto rid = OpArgs(c).optional_count("rid");
    if (!rid) return std::unexpected(rid.error());
    // A missing rid, a rid above UINT32_MAX, or a rid the table does not hold all give the same
    // error. The message shows "null" when rid was absent.
    if (!*rid || **rid > UINT32_MAX || !c.shell->resources().close(static_cast<std::uint32_t>(**rid))) {
      return std::unexpected(fmt::format(fmt::runtime(kUnknownResource), *rid ? std::to_string(**rid) : "null"));
    }
    // Resolves with null once the handle has been dropped.
    return nullptr;
  });
  return Plugin{"resources", std::move(ops), {}, {}};
}

}  // namespace velloran
