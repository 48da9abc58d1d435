// The updater against a local update server, with packages signed by the
// minisign tool and a key pair made here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/run.hpp"
#include "shell/minisign.hpp"
#include "shell/shell_fixture.hpp"
#include "support/test_server.hpp"
#include "util/base64.hpp"

namespace velloran::testing {
namespace {

// A minisign key pair without a password, and signatures made with it.
class Signer {
 public:
  Signer() { run(fmt::format("minisign -G -W -p '{}' -s '{}'", pub().string(), sec().string())); }
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  std::string pubkey_setting() const { return encode_base64(read_file(pub())); }
  // The signature of `bytes`, as the manifest carries it (base64 of the
  // signature file).
  std::string sign(const std::string& bytes) const {
    const auto file = dir_.path() / "package";
    write_file(file, bytes);
    run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}.minisig' -t 'corvek test'", sec().string(), file.string(),
                    file.string()));
    return encode_base64(read_file(file.string() + ".minisig"));
  }

 private:
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }
  TempDir dir_;
};

std::string package_bytes() {
  std::string bytes;
  for (std::size_t i = 0; i < 300 * 1024; ++i) bytes += static_cast<char>((i * 7919) % 251);
  return bytes;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void serve(std::string version, std::string signature, int manifest_status = 200) {
    version_ = std::move(version);
    signature_ = std::move(signature);
    manifest_status_ = manifest_status;
  }

  FixtureOptions options() {
    FixtureOptions o;
    o.adjust_context = [this](AppContext& c) {
      c.config.plugins["updater"]["endpoints"] =
          Json::array({server_.url("/update/stable/{{target}}/{{arch}}/{{current_version}}")});
      c.config.plugins["updater"]["pubkey"] = signer_.pubkey_setting();
    };
    o.shell.executable = exe_;
    return o;
  }

  Reply respond(const RecordedRequest& request) {
    const std::string& path = request.target;
    if (path == "/pkg") return Reply::text(200, package_, "application/octet-stream");
    if (path.starts_with("/update/stable/")) {
      if (silent_) {
        Reply r = Reply::text(200, "");
        r.head_delay = kForever;
        return r;
      }
      if (manifest_status_ != 200) return Reply::text(manifest_status_, "");
      const Json manifest{{"version", version_},
                          {"notes", "Faster canvas."},
                          {"pub_date", "2026-01-02T03:04:05Z"},
                          {"platforms", {{"linux-x86_64", {{"url", server_.url("/pkg")}, {"signature", signature_}}}}}};
      return Reply::text(200, write_json(manifest), "application/json");
    }
    return Reply::text(404, "no");
  }

  Signer signer_;
  std::string package_ = package_bytes();
  std::string version_ = "1.0.0";
  std::string signature_;
  int manifest_status_ = 200;
  bool silent_ = false;
  TestServer server_{[this](const RecordedRequest& r) { return respond(r); }};
  TempDir install_dir_;
  std::filesystem::path exe_ = install_dir_.path() / "corvek-velloran";

  void SetUp() override {
    write_file(exe_, "the running version");
    ::chmod(exe_.c_str(), 0755);
  }
};

constexpr std::string_view kUpdateFlow = R"(
  const I = window.__VELLORAN_INTERNALS__;
  const update = await I.invoke('plugin:updater|check');
  if (!update) return { update };
  const events = [];
  const channel = new I.Channel((m) => events.push(m));
  let download = null;
  try { await I.invoke('plugin:updater|download', { rid: update.rid, onEvent: channel }); download = 'ok'; }
  catch (e) { download = e; }
  let install = null;
  try { await I.invoke('plugin:updater|install', { rid: update.rid }); install = 'ok'; }
  catch (e) { install = e; }
  const progress = events.filter((e) => e.event === 'Progress');
  return {
    update, download, install,
    first: events[0], last: events[events.length - 1],
    progressChunks: progress.length,
    progressBytes: progress.reduce((n, e) => n + e.data.chunkLength, 0),
  };
)";

TEST_F(UpdaterTest, AGoodSignatureInstallsTheNewExecutable) {
  serve("1.0.0", signer_.sign(package_));
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  const Json r = f.js(std::string(kUpdateFlow));
  ASSERT_TRUE(r["update"].is_object()) << r;
  EXPECT_EQ(r["update"]["version"], "1.0.0");
  EXPECT_EQ(r["update"]["currentVersion"], "1.0.0-beta.7");
  EXPECT_EQ(r["update"]["body"], "Faster canvas.");
  EXPECT_EQ(r["update"]["date"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(r["download"], "ok");
  EXPECT_EQ(r["install"], "ok");
  EXPECT_EQ(r["first"], Json({{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
  EXPECT_EQ(r["last"], Json({{"event", "Finished"}}));
  EXPECT_GE(r["progressChunks"].get<int>(), 2);
  EXPECT_EQ(r["progressBytes"].get<std::size_t>(), package_.size());

  EXPECT_EQ(read_file(exe_), package_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The template's placeholders were filled with this platform.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/update/stable/linux/x86_64/1.0.0-beta.7");
  // Nothing is left beside the executable but the executable.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir_.path()), {}), 1);
}

TEST_F(UpdaterTest, ABadSignatureIsRefusedAndNothingIsReplaced) {
  struct Case {
    std::string signature;
    std::string refusal;
  };
  Signer stranger;
  const std::vector<Case> cases = {
      {signer_.sign(package_ + "tampered"),
       "The update's signature was refused: the signature does not match the file."},
      {stranger.sign(package_),
       "The update's signature was refused: the signature was made with another key than the configured one."},
      {encode_base64("not a signature"),
       "The update's signature was refused: the signature is not a minisign signature."},
  };
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  for (const Case& c : cases) {
    serve("1.0.0", c.signature);
    const Json r = f.js(std::string(kUpdateFlow));
    EXPECT_EQ(r["download"], c.refusal) << r;
    EXPECT_EQ(r["install"], "The update has not been downloaded yet.");
    EXPECT_EQ(read_file(exe_), "the running version");
    EXPECT_EQ(f.invoke("plugin:updater|download_and_install",
                       {{"rid", r["update"]["rid"]}, {"onEvent", "__CHANNEL__:999"}}),
              error(c.refusal));
    EXPECT_EQ(read_file(exe_), "the running version");
  }
}

TEST_F(UpdaterTest, NoNewerVersionMeansNoUpdate) {
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  for (const auto& [version, status] : std::vector<std::pair<std::string, int>>{
           {"1.0.0-beta.7", 200}, {"1.0.0-beta.6", 200}, {"0.9.0", 200}, {"1.0.0", 204}}) {
    serve(version, "unused", status);
    EXPECT_EQ(f.invoke("plugin:updater|check"), ok(nullptr)) << version;
  }
  serve("1.0.0", "unused", 500);
  EXPECT_EQ(f.invoke("plugin:updater|check"),
            error(fmt::format("The update server answered {} with status 500.",
                              server_.url("/update/stable/linux/x86_64/1.0.0-beta.7"))));
  EXPECT_EQ(f.invoke("plugin:updater|install", {{"rid", 77}}), error("Update resource 77 is invalid."));
}

TEST_F(UpdaterTest, TheCheckWaitsOffTheMainThreadWithTheCallersTimeOutAndHeaders) {
  silent_ = true;
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  // While the server stays silent the page's other calls are answered.
  const Json r = f.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    const order = [];
    const check = I.invoke('plugin:updater|check', { timeout: 400, headers: { 'X-Channel': 'beta' } })
      .then((v) => order.push('check'), (e) => { order.push('check'); return e; });
    await I.invoke('plugin:app|version');
    order.push('version');
    return { error: await check, order };
  )");
  EXPECT_EQ(r["order"], Json::array({"version", "check"})) << r;
  EXPECT_EQ(r["error"], fmt::format("Could not fetch the update manifest from {}: Operation timed out: nothing arrived "
                                    "for 400 milliseconds",
                                    server_.url("/update/stable/linux/x86_64/1.0.0-beta.7")));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Channel"), "beta");
  EXPECT_EQ(requests[0].header("User-Agent"), "corvek-velloran-updater");
}

TEST(Updater, AnInvalidPublicKeyStopsTheShellFromBuilding) {
  auto context = build_context(embedded_ui_assets());
  ASSERT_TRUE(context);
  context->config.plugins["updater"]["pubkey"] = "bm90IGEga2V5";
  auto shell = build_application(std::move(*context));
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(),
            "failed to initialise plugin `updater`: the updater section has an invalid public key: the public key is "
            "not a minisign public key");
}

TEST(Minisign, VerifiesBothSignatureFormsAndTheTrustedComment) {
  Signer signer;
  const auto key = parse_minisign_key(signer.pubkey_setting());
  ASSERT_TRUE(key);
  // The public-key file's text works as well as its base64.
  EXPECT_TRUE(parse_minisign_key(read_file(signer.pub())));
  const std::string data = "payload";
  const std::string signature = signer.sign(data);
  EXPECT_TRUE(verify_minisign(*key, signature, data));
  EXPECT_FALSE(verify_minisign(*key, signature, "payloaD"));

  // The trusted comment is signed: changing it breaks the signature.
  auto text = *decode_base64_strict(signature);
  const auto at = text.find("corvek test");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 11, "corvek TEST");
  EXPECT_EQ(verify_minisign(*key, text, data).error(), "the signature's trusted comment does not verify");

  // A signature of the whole file (minisign's legacy form) verifies too.
  TempDir dir;
  write_file(dir.path() / "f", data);
  ASSERT_EQ(std::system(fmt::format("minisign -S -l -s '{}' -m '{}' >/dev/null 2>&1 </dev/null", signer.sec().string(),
                                    (dir.path() / "f").string())
                            .c_str()),
            0);
  EXPECT_TRUE(verify_minisign(*key, read_file(dir.path() / "f.minisig"), data));
}

}  // namespace
}  // namespace velloran::testing
