/*
 * Tests the prepare_deploy_workspace command, invoked through the harness with a recording app
 * whose resources and data folders point into a temporary directory. SetUp builds a deploy source
 * tree with an engine folder and a cloud target. The tree includes build folders that must be
 * skipped, look-alike names that must be kept, and a folder and a file that are reached through
 * symbolic links. The tests check what lands under data/deploy, the JSON result, the rule for
 * dependency readiness, and the errors returned before anything is written.
 */
#include <gtest/gtest.h>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "util/identity.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class DeployWorkspace : public ::testing::Test {
 protected:
  // Only exact names count as build folders: dist, node_modules and cdk.out must be skipped at any
  // depth, while Dist and node_modules2 must be copied.
  void SetUp() override {
    app->resources = dir / "resources";
    app->data = dir / "data";
    write_file(deploy / "engine/index.js", "engine");
    write_file(deploy / "engine/lib/dist/built.js", "skipped");
    write_file(deploy / "cloud/package.json", "{}");
    write_file(deploy / "cloud/src/node_modules/x.js", "skipped");
    write_file(deploy / "cloud/src/deep/cdk.out/y", "skipped");
    write_file(deploy / "cloud/Dist/kept.txt", "kept");
    write_file(deploy / "cloud/node_modules2/kept.txt", "kept");
    write_file(dir / "elsewhere/shared/file.txt", "through a link");
    // Both links point outside the deploy tree, so a copy that only recreated the links would not
    // hold the content itself.
    fs::create_directory_symlink(dir / "elsewhere/shared", deploy / "cloud/linked");
    fs::create_symlink(dir / "elsewhere/shared/file.txt", deploy / "cloud/linked-file.txt");
  }

  testing::Result prepare(const std::string& target) {
    // The command also receives an app member, whose value these tests never vary.
    return testing::invoke("prepare_deploy_workspace", write_json(Json{{"target", target}, {"app", "ignored"}}), app);
  }

  fs::path workspace(const std::string& target = "cloud") { return dir / "data/deploy" / target; }

  TempDir dir;
  fs::path deploy = dir / "resources/deploy";
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
};

TEST_F(DeployWorkspace, CopiesEngineAndTargetSkippingBuildFolders) {
  auto r = prepare("cloud");
  ASSERT_TRUE(r.ok) << r.value;
  // A fresh workspace has no version marker, so dependenciesReady is false, and the path is the
  // target's own folder under data/deploy.
  EXPECT_EQ(write_json(r.value), write_json(Json::parse(R"({"dependenciesReady":false,"path":")" +
                                                        workspace().string() + R"(","version":"1.0.0-beta.7"})")));
  EXPECT_EQ(read_file(dir / "data/deploy/engine/index.js"), "engine");
  // The engine's lib folder is still created even though dist, its only content, is skipped.
  EXPECT_TRUE(fs::is_directory(dir / "data/deploy/engine/lib"));
  EXPECT_FALSE(fs::exists(dir / "data/deploy/engine/lib/dist"));
  EXPECT_FALSE(fs::exists(workspace() / "src/node_modules"));
  EXPECT_FALSE(fs::exists(workspace() / "src/deep/cdk.out"));
  EXPECT_EQ(read_file(workspace() / "Dist/kept.txt"), "kept");
  EXPECT_EQ(read_file(workspace() / "node_modules2/kept.txt"), "kept");
  // Links are followed, never recreated as links.
  EXPECT_FALSE(fs::is_symlink(workspace() / "linked"));
  EXPECT_EQ(read_file(workspace() / "linked/file.txt"), "through a link");
  EXPECT_FALSE(fs::is_symlink(workspace() / "linked-file.txt"));
  EXPECT_EQ(read_file(workspace() / "linked-file.txt"), "through a link");
}

TEST_F(DeployWorkspace, RefreshesFilesAndKeepsWhatTheSourceLacks) {
  // These files stand for an earlier preparation: one file to be refreshed, one that the source
  // lacks, and installed dependencies.
  write_file(workspace() / "package.json", "stale");
  write_file(workspace() / "left-over.txt", "mine");
  write_file(workspace() / "node_modules/dep/index.js", "installed");
  ASSERT_TRUE(prepare("cloud").ok);
  EXPECT_EQ(read_file(workspace() / "package.json"), "{}");
  EXPECT_EQ(read_file(workspace() / "left-over.txt"), "mine");
  EXPECT_EQ(read_file(workspace() / "node_modules/dep/index.js"), "installed");
  const auto again = prepare("cloud");
  // Repeated preparations give the same result each time.
  EXPECT_EQ(again.value, prepare("cloud").value);
}

TEST_F(DeployWorkspace, DependenciesAreReadyOnlyWithTheMarkerOfThisVersionAndTheirFolder) {
  struct Case {
    std::optional<std::string> marker;
    std::string_view node_modules;  // "dir", "file" or empty
    bool ready;
  };
  const std::string v(kAppVersion);
  // The marker counts only when its text, trimmed of surrounding whitespace, equals kAppVersion
  // exactly, letter case included, and node_modules is a folder. A missing marker, a leading
  // invalid byte, or a file named node_modules makes the result false.
  const Case cases[] = {
      {v + "\n", "dir", true},      {" \t" + v + "\r\n", "dir", true}, {v, "", false},
      {v, "file", false},           {"1.0.0-beta.6", "dir", false},    {"1.0.0-BETA.7", "dir", false},
      {std::nullopt, "dir", false}, {"\xff" + v, "dir", false},
  };
  for (const Case& c : cases) {
    // Each case starts with no data folder, so markers and folders from the previous case do not
    // carry over.
    fs::remove_all(dir / "data");
    if (c.marker) write_file(workspace() / ".corvek-runtime-version", *c.marker);
    if (c.node_modules == "dir") fs::create_directories(workspace() / "node_modules");
    if (c.node_modules == "file") write_file(workspace() / "node_modules", "");
    auto r = prepare("cloud");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["dependenciesReady"], c.ready) << (c.marker ? *c.marker : "no marker");
  }
}

TEST_F(DeployWorkspace, RefusesBeforeWritingAnything) {
  // Target names must match exactly: a different letter case, padding, unknown names and the empty
  // name are all refused with the name quoted.
  for (const char* target : {"Cloud", " cloud", "cloud-aws ", "aws", ""}) {
    EXPECT_EQ(prepare(target).value, std::string("'") + target + "' is not a deploy target.");
  }
  // cloud-aws is a known target whose folder is missing from this source tree, so it gets its own
  // message naming the folder that was searched.
  EXPECT_EQ(prepare("cloud-aws").value,
            "This build does not carry the cloud-aws deploy runtime (looked in '" + deploy.string() + "').");
  EXPECT_FALSE(fs::exists(dir / "data"));

  // With no resources path, and then with no data path, the command fails with a message for each
  // case and still writes nothing.
  app->resources.reset();
  EXPECT_EQ(prepare("cloud").value, "Could not locate the bundled deploy runtime: unknown path");
  app->resources = dir / "resources";
  app->data.reset();
  EXPECT_EQ(prepare("cloud").value, "Could not locate the app data folder: unknown path");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(DeployWorkspace, AMissingEngineLeavesAnEmptyFolderAndStops) {
  // The engine is copied before the target, so its failure leaves the newly created engine folder
  // and no target folder.
  fs::remove_all(deploy / "engine");
  auto r = prepare("cloud");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "Could not read folder '" + (deploy / "engine").string() + "': No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dir / "data/deploy/engine"));
  EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(DeployWorkspace, ADanglingLinkIsACopyFailure) {
  // A link to a path that does not exist cannot be followed, so the copy fails and names the
  // link's own path.
  fs::create_symlink(dir / "nowhere", deploy / "cloud/dangling");
  auto r = prepare("cloud");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "Could not copy '" + (deploy / "cloud/dangling").string() + "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velloran
