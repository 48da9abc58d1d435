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

// The folders of a search path in order, an empty entry being the current
// folder.
std::vector<std::string_view> search_path_entries(std::string_view search_path) {
  std::vector<std::string_view> entries;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(search_path.find(':', begin), search_path.size());
    entries.push_back(end > begin ? search_path.substr(begin, end - begin) : std::string_view("."));
    if (end == search_path.size()) return entries;
    begin = end + 1;
  }
}

// `path` as an absolute path, a relative one taken from our working folder.
std::expected<std::string, int> absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.value());
  return absolute.string();
}

// The search path with each relative entry (an empty one is the current
// folder) made absolute against our working folder, where the lookup of the
// child's program looked; without one that can be known, they are left out.
std::string absolute_search_path(std::string_view search_path) {
  std::string out;
  for (const std::string_view dir : search_path_entries(search_path)) {
    if (auto absolute = absolute_path(std::string(dir))) {
      if (!out.empty()) out.push_back(':');
      out.append(*absolute);
    }
  }
  return out;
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
  // What the child's own lookups find (npm's "#!/usr/bin/env node") is what
  // ours would: a relative entry is not taken from the child's folder.
  for (std::string& entry : env) {
    if (entry.starts_with("PATH=")) entry = "PATH=" + absolute_search_path(std::string_view(entry).substr(5));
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
  for (const std::string_view dir : search_path_entries(search_path)) {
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
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

}  // namespace velloran
