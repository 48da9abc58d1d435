// What a child runs with: its environment (ours with the caller's entries
// laid over it) and the file that its program name stands for, found on
// PATH as execvp finds it. Failures are errno values, for the caller to
// word.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran {

// The search path when the child's environment has no PATH.
inline constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The child's environment: ours, with `extra` laid over it ("NAME=value"
// entries), its PATH's relative entries (an empty one is the current folder)
// made absolute against our working folder. EINVAL for a name that is empty
// or holds "=", or a NUL byte.
std::expected<std::vector<std::string>, int> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra);

// The value of `name` in `env`, if it is set there.
std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name);

// The file that execvp would run for `program`, or its errno, as an
// absolute path: a relative PATH entry (an empty one is the current folder)
// and a relative name with "/" are taken from our working folder, so a
// child that starts in another folder runs the file that was found.
std::expected<std::string, int> find_program(const std::string& program, std::string_view search_path);

}  // namespace velloran
