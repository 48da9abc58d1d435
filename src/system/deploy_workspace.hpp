// The deploy runtime workspace: the bundled runtime of a self-managed deploy
// target, copied from the application's resources into its data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/app_handle.hpp"
#include "util/json.hpp"

namespace velloran {

struct DeployWorkspaceResult {
  std::string path;
  std::string version;
  bool dependencies_ready = false;
};

OrderedJson to_reply(const DeployWorkspaceResult& r);

std::expected<DeployWorkspaceResult, std::string> prepare_deploy_workspace(AppHandle& app, const std::string& target);

// Copies a folder tree, following links, skipping entries named "dist",
// "cdk.out" and "node_modules" at any depth, and replacing files of the same
// name; nothing else in the destination is removed.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

}  // namespace velloran
