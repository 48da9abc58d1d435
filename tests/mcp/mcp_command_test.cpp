/*
 * Checks resolve_mcp_command with HOME pointed at a temporary directory holding a script at
 * .local/bin/uvx. Only the exact bare name uvx maps to that path. Other names, case or space
 * variants, and anything with a path separator come back unchanged, and with HOME unset uvx stays
 * bare.
 */
#include "mcp/mcp_command.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

class ResolveMcpCommand : public ::testing::Test {
 protected:
  // HOME is saved here and restored in TearDown, or unset again if it was unset, since setenv
  // changes the environment of the whole test process.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    home_ = home_dir_.path();
    fs::create_directories(home_ / ".local" / "bin");
    testing::write_file(home_ / ".local" / "bin" / "uvx", "#!/bin/sh\n");
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  testing::TempDir home_dir_;
  fs::path home_;
  std::optional<std::string> saved_home_;
};

TEST_F(ResolveMcpCommand, LaunchersAndPaths) {
  const std::string uvx = (home_ / ".local" / "bin" / "uvx").string();
  struct Case {
    std::string command, program;
  };
  const Case cases[] = {
      {"uvx", uvx},
      {"uv", "uv"},  // not installed there: the bare name
      {"UVX", "UVX"},
      {" uvx", " uvx"},
      {"npx", "npx"},
      {"npm", "npm"},
      {" npx", " npx"},
      {"./bin/uvx", "./bin/uvx"},
      {"tools\\uvx", "tools\\uvx"},
      {"/usr/bin/node", "/usr/bin/node"},
      {"python3", "python3"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mcp_command(c.command), c.program) << c.command;

  ::unsetenv("HOME");
  EXPECT_EQ(resolve_mcp_command("uvx"), "uvx");
}

}  // namespace
}  // namespace velloran
