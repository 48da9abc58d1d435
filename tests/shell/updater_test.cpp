// The updater against a local update server, with packages signed by the
// minisign tool and a key pair made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/run.hpp"
#include "shell/minisign.hpp"
#include "shell/shell_fixture.hpp"
#include "shell/update_install.hpp"
#include "support/test_server.hpp"
#include "util/base64.hpp"
#include "util/unique_fd.hpp"

namespace velloran::testing {
namespace {

// A minisign key pair without a password, and signatures made with it.
class Signer {
 public:
  // Generates the key pair into the object's own temporary folder with -W, so no password is asked
  // for. A failed command marks the test failed, but because the assertion returns only from run,
  // construction carries on.
  Signer() { run(fmt::format("minisign -G -W -p '{}' -s '{}'", pub().string(), sec().string())); }
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  // The setting is the base64 of the whole public-key file. The Minisign test shows the file's
  // plain text parses as well.
  std::string pubkey_setting() const { return encode_base64(read_file(pub())); }
  // The signature of `bytes`, as the manifest carries it (base64 of the
  // signature file).
  std::string sign(const std::string& bytes) const {
    // Every call overwrites the same package file and its .minisig, so each signature lives only
    // in the returned string once the next call runs.
    const auto file = dir_.path() / "package";
    write_file(file, bytes);
    // -t sets the trusted comment, which the Minisign test later finds by this text and alters to
    // show that it is covered by the signature.
    run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}.minisig' -t 'corvek test'", sec().string(), file.string(),
                    file.string()));
    return encode_base64(read_file(file.string() + ".minisig"));
  }

 private:
  static void run(const std::string& command) {
    // Output is discarded and stdin comes from /dev/null, so minisign cannot stop at a prompt. On
    // failure the command is printed with the assertion.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }
  TempDir dir_;
};

// Builds 300 KiB, 307200 bytes, of varying content. The first test expects this to arrive in at
// least two Progress events.
std::string package_bytes() {
  std::string bytes;
  for (std::size_t i = 0; i < 300 * 1024; ++i) bytes += static_cast<char>((i * 7919) % 251);
  return bytes;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Only stores what later manifest requests answer, so one shell can see a different manifest
  // between calls, as the signature and version loops do.
  void serve(std::string version, std::string signature, int manifest_status = 200) {
    version_ = std::move(version);
    signature_ = std::move(signature);
    manifest_status_ = manifest_status;
  }

  FixtureOptions options() {
    FixtureOptions o;
    // Runs on the AppContext before the shell is built, so settings changed afterwards, such as
    // max_package_, need a new ShellFixture. The {{target}}, {{arch}} and {{current_version}}
    // placeholders are left for the updater to fill.
    o.adjust_context = [this](AppContext& c) {
      c.config.plugins["updater"]["endpoints"] =
          Json::array({server_.url("/update/stable/{{target}}/{{arch}}/{{current_version}}")});
      c.config.plugins["updater"]["pubkey"] = signer_.pubkey_setting();
      // Without a bound the updater's own default applies, which the declared-length case expects
      // to be 512 MiB.
      if (max_package_) c.config.plugins["updater"]["maxPackageBytes"] = *max_package_;
    };
    // The shell treats exe_ in install_dir_ as its own executable, so installs replace that file
    // and leftovers are looked for beside it.
    o.shell.executable = exe_;
    return o;
  }

  Reply respond(const RecordedRequest& request) {
    const std::string& path = request.target;
    // A test's package_reply_ overrides the plain reply that serves the whole package at once.
    if (path == "/pkg")
      return package_reply_ ? package_reply_() : Reply::text(200, package_, "application/octet-stream");
    if (path.starts_with("/update/stable/")) {
      if (silent_) {
        // Status and empty body are ready, but head_delay holds the reply back for kForever, so
        // only the caller's time-out ends the check.
        Reply r = Reply::text(200, "");
        r.head_delay = kForever;
        return r;
      }
      // Any status but 200 answers with an empty body: 204 is read as no update, 500 as an error.
      if (manifest_status_ != 200) return Reply::text(manifest_status_, "");
      const Json manifest{{"version", version_},
                          {"notes", "Faster canvas."},
                          {"pub_date", "2026-01-02T03:04:05Z"},
                          {"platforms", {{"linux-x86_64", {{"url", server_.url("/pkg")}, {"signature", signature_}}}}}};
      // One platform entry, whose package URL points back at this server's /pkg.
      return Reply::text(200, write_json(manifest), "application/json");
    }
    return Reply::text(404, "no");
  }

  // A key pair of the fixture's own; a new one is made for each test.
  Signer signer_;
  std::string package_ = package_bytes();
  std::string version_ = "1.0.0";
  std::string signature_;
  int manifest_status_ = 200;
  bool silent_ = false;
  // Empty means /pkg serves package_ whole.
  std::function<Reply()> package_reply_;
  std::optional<std::uint64_t> max_package_;
  // Declared after every field respond reads, so those exist before the server can call respond
  // and are destroyed only after it.
  TestServer server_{[this](const RecordedRequest& r) { return respond(r); }};
  TempDir install_dir_;
  // install_dir_ is declared first because this path is built from it.
  std::filesystem::path exe_ = install_dir_.path() / "corvek-velloran";

  // The names beside the executable.
  std::vector<std::string> beside_executable() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install_dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    // Sorted by bytes, so names starting with '.' come before 'corvek-velloran' and 'notes.txt',
    // matching the expected vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A placeholder executable with mode 0755. A successful install must replace its bytes and keep
  // that mode.
  void SetUp() override {
    write_file(exe_, "the running version");
    ::chmod(exe_.c_str(), 0755);
  }
};

// Runs as one async page function. A null check returns early. Otherwise install is tried even
// when download failed, and each rejection is kept as its value, so one js call reports both
// outcomes.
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
  // The manifest's 1.0.0 is newer than the running 1.0.0-beta.7, since a pre-release ranks below
  // its release.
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
  // Started carries the full length, 307200 here, and Finished carries no data.
  EXPECT_EQ(r["first"], Json({{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
  EXPECT_EQ(r["last"], Json({{"event", "Finished"}}));
  EXPECT_GE(r["progressChunks"].get<int>(), 2);
  // The Progress chunk lengths add up to exactly the package size, so no byte is counted twice or
  // missed.
  EXPECT_EQ(r["progressBytes"].get<std::size_t>(), package_.size());

  EXPECT_EQ(read_file(exe_), package_);
  struct stat st {};
  // The replacement keeps the executable's mode bits, 0755.
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The template's placeholders were filled with this platform.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // The first request shows the URL template filled for this platform and the running version.
  EXPECT_EQ(requests.front().target, "/update/stable/linux/x86_64/1.0.0-beta.7");
  // Nothing is left beside the executable but the executable.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir_.path()), {}), 1);
}

TEST_F(UpdaterTest, ABadSignatureIsRefusedAndNothingIsReplaced) {
  struct Case {
    std::string signature;
    std::string refusal;
  };
  // A second key pair, not configured in the updater, for the wrong-key case.
  Signer stranger;
  // The first signature covers other bytes than the ones served, the second comes from the
  // stranger's key, and the third decodes to text that is no signature.
  const std::vector<Case> cases = {
      {signer_.sign(package_ + "tampered"),
       "The update's signature was refused: the signature does not match the file."},
      {stranger.sign(package_),
       "The update's signature was refused: the signature was made with another key than the configured one."},
      {encode_base64("not a signature"),
       "The update's signature was refused: the signature is not a minisign signature."},
  };
  // A single shell runs every case; serve changes the manifest between them.
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  for (const Case& c : cases) {
    serve("1.0.0", c.signature);
    const Json r = f.js(std::string(kUpdateFlow));
    // The download is refused with the reason, and the following install then finds nothing
    // downloaded.
    EXPECT_EQ(r["download"], c.refusal) << r;
    EXPECT_EQ(r["install"], "The update has not been downloaded yet.");
    EXPECT_EQ(read_file(exe_), "the running version");
    // The same update resource still answers download_and_install with the signature's refusal,
    // not as invalid. The onEvent here is a bare channel string rather than a page Channel.
    EXPECT_EQ(f.invoke("plugin:updater|download_and_install",
                       {{"rid", r["update"]["rid"]}, {"onEvent", "__CHANNEL__:999"}}),
              error(c.refusal));
    EXPECT_EQ(read_file(exe_), "the running version");
  }
}

TEST_F(UpdaterTest, NoNewerVersionMeansNoUpdate) {
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  // Same version, an older pre-release and an older release under 200, and 204 for the newest
  // version: each resolves to null.
  for (const auto& [version, status] : std::vector<std::pair<std::string, int>>{
           {"1.0.0-beta.7", 200}, {"1.0.0-beta.6", 200}, {"0.9.0", 200}, {"1.0.0", 204}}) {
    serve(version, "unused", status);
    EXPECT_EQ(f.invoke("plugin:updater|check"), ok(nullptr)) << version;
  }
  serve("1.0.0", "unused", 500);
  // A 500 is an error naming the filled URL and the status.
  EXPECT_EQ(f.invoke("plugin:updater|check"),
            error(fmt::format("The update server answered {} with status 500.",
                              server_.url("/update/stable/linux/x86_64/1.0.0-beta.7"))));
  // A resource id that check never issued is refused as invalid.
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
  // The caller's 400 ms time-out, not a default, ends the wait, and the message names the filled
  // URL.
  EXPECT_EQ(r["error"], fmt::format("Could not fetch the update manifest from {}: Operation timed out: nothing arrived "
                                    "for 400 milliseconds",
                                    server_.url("/update/stable/linux/x86_64/1.0.0-beta.7")));
  const auto requests = server_.requests();
  // Exactly one request, so the timed-out check is not retried. It carries the caller's header
  // beside the updater's User-Agent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Channel"), "beta");
  EXPECT_EQ(requests[0].header("User-Agent"), "corvek-velloran-updater");
}

// The package goes to a file as it arrives, and only so far: one that never
// ends stops at the bound (a setting of the updater's section), and a
// declared length over it (the default's 512 MiB here) is refused before
// anything is read. Nothing is replaced or left behind.
TEST_F(UpdaterTest, APackageOverItsBoundIsRefused) {
  serve("1.0.0", signer_.sign(package_));
  struct Case {
    std::optional<std::uint64_t> bound;
    std::function<Reply()> reply;
    std::uint64_t refused_at;
  };
  // Case one: 1 MiB bound, endless 64 KiB pieces until close, refused at 1048576 bytes. Case two:
  // default bound, an 8 GiB declared length with a silent end, refused at 536870912 bytes before
  // reading.
  const std::vector<Case> cases = {
      {1 << 20,
       [] {
         Reply endless;
         endless.body = {std::string(64 * 1024, 'p')};
         endless.repeat = std::size_t(1) << 40;
         endless.framing = Reply::Framing::until_close;
         return endless;
       },
       1 << 20},
      {std::nullopt,
       [] {
         Reply declared;
         declared.body = {"p"};
         declared.declared_length = std::size_t(8) << 30;
         declared.end = Reply::End::silent;
         return declared;
       },
       512u << 20},
  };
  for (const Case& c : cases) {
    max_package_ = c.bound;
    package_reply_ = c.reply;
    // A shell per case, because max_package_ is read only when the shell is built.
    ShellFixture f(options());
    ASSERT_TRUE(f.wait_loaded());
    const auto started = std::chrono::steady_clock::now();
    const Json r = f.js(std::string(kUpdateFlow));
    EXPECT_EQ(r["download"], fmt::format("Could not download the update from {}: it is larger than {} bytes",
                                         server_.url("/pkg"), c.refused_at))
        << r;
    // Well under the time-out, so the silent declared-length case ends by refusal rather than by
    // waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));  // the time-out is 30 s
    EXPECT_EQ(r["install"], "The update has not been downloaded yet.");
    EXPECT_EQ(read_file(exe_), "the running version");
    // Neither case leaves a partial package file beside the executable.
    EXPECT_EQ(beside_executable(), std::vector<std::string>{"corvek-velloran"});
  }
}

// What updates cut off part-way left beside the executable (their process
// was killed while writing it) goes at the next start and the next update;
// a file that another running copy still writes stays, and so does what is
// not ours.
TEST_F(UpdaterTest, LeftoversOfCutUpdatesGo) {
  const auto beside = [&](std::string_view name) { return install_dir_.path() / name; };
  // The name pattern of update files: this one is a leftover to sweep, the next is held by a lock,
  // and notes.txt does not match.
  write_file(beside(".corvek-velloran.update-Ab12Cd"), "half a package");
  write_file(beside(".corvek-velloran.update-InUse1"), "being written");
  write_file(beside("notes.txt"), "mine");
  const UniqueFd held(::open(beside(".corvek-velloran.update-InUse1").c_str(), O_RDONLY | O_CLOEXEC));
  // The exclusive flock is held through held for the whole test, marking that file as still being
  // written.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // Only root can give a file another owner. As root, a leftover owned by uid 12345 must stay.
  const bool other_user = ::geteuid() == 0;
  if (other_user) {
    write_file(beside(".corvek-velloran.update-Theirs"), "someone else's");
    ASSERT_EQ(::chown(beside(".corvek-velloran.update-Theirs").c_str(), 12345, 12345), 0);
  }
  std::vector<std::string> kept = {".corvek-velloran.update-InUse1", "corvek-velloran", "notes.txt"};
  // Inserted at index 1 to keep sorted order: after '...InUse1' ('I' before 'T') and before
  // 'corvek-velloran' ('.' before 'c').
  if (other_user) kept.insert(kept.begin() + 1, ".corvek-velloran.update-Theirs");

  serve("1.0.0", signer_.sign(package_));
  ShellFixture f(options());
  // The sweep has already run while the shell was built, before the page finished loading.
  EXPECT_EQ(beside_executable(), kept);  // at start

  // Made after start, so only the update's own sweep can remove it.
  write_file(beside(".corvek-velloran.update-Zy98Xw"), "half a package");
  ASSERT_TRUE(f.wait_loaded());
  const Json r = f.js(std::string(kUpdateFlow));
  EXPECT_EQ(r["install"], "ok") << r;
  EXPECT_EQ(beside_executable(), kept);  // after an update
  EXPECT_EQ(read_file(exe_), package_);
  // Skipped only after every check above has run, so a run without root still checks the rest.
  if (!other_user) GTEST_SKIP() << "a file of another user needs root to be made";
}

// A download's progress goes to the page that asked for it: once the web
// view shows another page, that page gets none of it, whatever callbacks it
// registers.
TEST_F(UpdaterTest, ProgressReachesOnlyThePageThatAskedForIt) {
  serve("1.0.0", signer_.sign(package_));
  const std::string package = package_;
  // 307200 bytes in 16 KiB pieces is 19 pieces. With 100 ms between pieces, the download lasts
  // about two seconds, long enough to switch pages while it runs.
  package_reply_ = [package] {
    Reply slow;
    for (std::size_t at = 0; at < package.size(); at += 16 * 1024) slow.body.push_back(package.substr(at, 16 * 1024));
    slow.piece_delay = std::chrono::milliseconds(100);
    return slow;
  };
  TestServer elsewhere([](const RecordedRequest&) {
    return Reply::text(200, "<!doctype html><title>elsewhere</title>", "text/html");
  });
  ShellFixture f(options());
  ASSERT_TRUE(f.wait_loaded());
  // Starts download_and_install without awaiting it and returns once the first Progress has
  // arrived, so the download is under way before the page changes.
  const Json started = f.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    const update = await I.invoke('plugin:updater|check');
    let progress = 0;
    const channel = new I.Channel((m) => { if (m.event === 'Progress') progress++; });
    I.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
    while (progress === 0) await new Promise((r) => setTimeout(r, 5));
    return channel.id;
  )");
  ASSERT_TRUE(started.is_number()) << started;

  webkit_web_view_load_uri(f.view(), elsewhere.url("/page").c_str());
  ASSERT_TRUE(f.wait_until([&] {
    // The second server's page is the one with an http: URI, so this waits until the view has
    // actually left the app's page.
    return !webkit_web_view_is_loading(f.view()) &&
           std::string_view(webkit_web_view_get_uri(f.view())).starts_with("http:");
  }));
  // The new page's callbacks take the ids the old page's had.
  f.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    window.received = [];
    for (let i = 0; i < 64; i++) I.transformCallback((m) => window.received.push(m));
  )");
  // The install still completes after the page that asked has gone; the wait allows 60 seconds.
  ASSERT_TRUE(f.wait_until([&] { return read_file(exe_) == package_; }, std::chrono::seconds(60)));
  f.pump(std::chrono::milliseconds(300));  // what was queued last is delivered
  // None of the 64 callbacks on the new page received a message.
  EXPECT_EQ(f.js("return window.received.length;"), 0);
}

// Two copies of the application updating at once: each sweeps the
// leftovers beside the executable while the other makes its update file. A
// sweep never takes the other's fresh file (between its creation and its
// lock, as it once did): every file made is held, under its name, so that
// its install finds it.
TEST(UpdateFile, AnotherCopysSweepNeverTakesAFreshFile) {
  TempDir dir;
  const std::filesystem::path exe = dir / "corvek-velloran";
  write_file(exe, "the running version");
  std::atomic<bool> done{false};
  // Sweeps beside the executable without pause until done is set, racing each create below.
  std::thread sweeper([&] {
    while (!done) remove_update_leftovers(exe);
  });
  std::string failure;
  // Stops at the first failure among 20000 creates.
  for (int i = 0; i < 20'000 && failure.empty(); ++i) {
    auto file = UpdateFile::create(exe);
    struct stat st {};
    if (!file) {
      failure = file.error();
    } else if (::fstat(file->fd(), &st) != 0 || st.st_nlink == 0) {
      failure = fmt::format("update file {} lost its name", i);
    }
  }
  // The atomic flag stops the sweeper loop before join.
  done = true;
  sweeper.join();
  EXPECT_EQ(failure, "");
}

TEST(Updater, AnInvalidPublicKeyStopsTheShellFromBuilding) {
  auto context = build_context(embedded_ui_assets());
  ASSERT_TRUE(context);
  // A value that is not a minisign public key makes the updater plugin fail, so build_application
  // returns an error instead of a shell.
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
  // Same length, 11 characters, so only the comment's content changes, and verification names the
  // trusted comment.
  text.replace(at, 11, "corvek TEST");
  EXPECT_EQ(verify_minisign(*key, text, data).error(), "the signature's trusted comment does not verify");

  // A signature of the whole file (minisign's legacy form) verifies too.
  TempDir dir;
  write_file(dir.path() / "f", data);
  // -l makes minisign's legacy form, signing the whole file.
  ASSERT_EQ(std::system(fmt::format("minisign -S -l -s '{}' -m '{}' >/dev/null 2>&1 </dev/null", signer.sec().string(),
                                    (dir.path() / "f").string())
                            .c_str()),
            0);
  EXPECT_TRUE(verify_minisign(*key, read_file(dir.path() / "f.minisig"), data));

  // Both forms through a file's descriptor, as the updater checks a package.
  const UniqueFd file(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // Both forms verify through the descriptor, as the updater checks a package, and a signature of
  // other data reports the file mismatch.
  EXPECT_TRUE(verify_minisign_file(*key, read_file(dir.path() / "f.minisig"), file.get()));
  EXPECT_TRUE(verify_minisign_file(*key, signature, file.get()));
  EXPECT_EQ(verify_minisign_file(*key, signer.sign("other"), file.get()).error(),
            "the signature does not match the file");
}

}  // namespace
}  // namespace velloran::testing
