#include "process/child_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/c_string.hpp"

extern char** environ;

namespace velloran {
namespace {

// `path` as an absolute path, a relative one taken from our working folder.
std::expected<std::string, int> absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.value());
  return absolute.string();
}

}  // namespace

std::expected<std::vector<std::string>, int> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const auto& [name, value] = extra[i];
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(EINVAL);
    }
    const bool repeated_later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                                            [&](const auto& later) { return later.first == name; });
    if (!repeated_later) {
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry.append(name).append(1, '=').append(value);
      env.push_back(std::move(entry));
    }
  }
  return env;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::expected<std::string, int> find_program(const std::string& program, std::string_view search_path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return absolute_path(program);
  bool denied = false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(search_path.find(':', begin), search_path.size());
    // An empty entry means the current folder.
    const std::string_view dir = end > begin ? search_path.substr(begin, end - begin) : std::string_view(".");
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A relative entry was looked at in our folder: the file found there
      // is what runs, wherever the child starts.
      if (::access(candidate.c_str(), X_OK) == 0) return absolute_path(candidate);
      denied = true;
    }
    if (end == search_path.size()) break;
    begin = end + 1;
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

}  // namespace velloran
