#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/catalogue.hpp"
#include "http/client.hpp"
#include "ollama/fake_ollama.hpp"
#include "ollama/ollama_base.hpp"
#include "ollama/ollama_install.hpp"
#include "ollama/platform_package.hpp"
#include "process/child_process.hpp"
#include "process/process_identity.hpp"
#include "support/invoke.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/printers.hpp"
#include "support/recording_app.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "util/endpoints.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using velloran::testing::archive_bytes;
using velloran::testing::ArchiveEntry;
using velloran::testing::DownloadSite;
using velloran::testing::fake_ollama_entries;
using velloran::testing::kArchiveName;
using velloran::testing::RecordingApp;
using velloran::testing::sha256_hex;
using velloran::testing::TempDir;
using velloran::testing::TestServer;
using namespace std::chrono_literals;

std::string checksum_list(const std::string& archive) {
  return "0000000000000000000000000000000000000000000000000000000000000000  ollama-darwin.tgz\n" + sha256_hex(archive) +
         "  ./" + std::string(kArchiveName) + "\n";
}

// Whether something takes connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Takes connections on a loopback port and closes each at once.
class ClosingListener {
 public:
  ClosingListener() : socket_(velloran::testing::bind_loopback()) {
    ::listen(socket_.fd, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(socket_.fd, nullptr, nullptr);
        if (fd < 0) return;  // shut down
        ::close(fd);
      }
    });
  }
  ~ClosingListener() {
    ::shutdown(socket_.fd, SHUT_RDWR);
    thread_.join();
    ::close(socket_.fd);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  std::string address() const { return fmt::format("http://127.0.0.1:{}", socket_.port); }

 private:
  velloran::testing::LoopbackSocket socket_;
  std::thread thread_;
};

// The user's primary group, and whether it is the user's private one (of
// the user's name, with no other member).
gid_t own_group() { return ::getegid(); }
bool has_private_group() {
  const passwd* user = ::getpwuid(::geteuid());
  const group* g = ::getgrgid(own_group());
  return user != nullptr && g != nullptr && std::string_view(user->pw_name) == g->gr_name &&
         (g->gr_mem == nullptr || g->gr_mem[0] == nullptr);
}

// Programs of another local user: uid 12345 when the tests run as root (as
// in CI), else this user's, in a session apart from ours all the same.
struct AnotherUser {
  static constexpr uid_t kUid = testing::kOtherUid;
  static bool available() { return !testing::cannot_switch_users(); }

  // Answers /api/version with {"version": version} on 127.0.0.1:port; returns
  // once it listens.
  static ChildProcess serve_version(std::uint16_t port, const std::string& version) {
    ChildOptions options;
    const std::string script = fmt::format(R"(
import http.server, json
body = json.dumps({{"version": "{}"}}).encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", {}), H).serve_forever()
)",
                                           version, port);
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    if (available()) argv = testing::as_user(kUid, std::move(argv));
    options.program = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
    options.new_session = true;
    auto child = ChildProcess::start(options);
    if (!child) throw std::runtime_error(child.error());
    for (int i = 0; i < 1000 && !port_accepts(port); ++i) std::this_thread::sleep_for(10ms);
    return std::move(*child);
  }
};

class Install : public ::testing::Test {
 protected:
  Install() {
    fs::create_directory(dir / "tmp");
    setup.archive_url = server.url("/download/" + std::string(kArchiveName));
    setup.checksums_url = server.url("/sha256sum.txt");
    setup.daemon_address = velloran::testing::free_daemon_address();
    setup.temp_dir = dir / "tmp";
    setup.data_dir = dir / "data";
    setup.daemon.pause = [this](std::chrono::seconds s) {
      EXPECT_EQ(s, 2s);
      ++pauses;
      std::this_thread::sleep_for(pause_for);
    };
  }
  ~Install() override { velloran::testing::stop_fake_ollama(dir / "data" / "ollama"); }

  void serve(const DownloadSite& site) { server.set_handler(velloran::testing::download_handler(site)); }
  // Serves the archive in `pieces` pieces a second apart, so that a test can
  // act while it downloads.
  void serve_slowly(const DownloadSite& site, std::size_t pieces) {
    server.set_handler([site, pieces](const velloran::testing::RecordedRequest& r) {
      if (r.target == "/sha256sum.txt") return velloran::testing::Reply::text(200, site.checksums);
      const std::size_t piece = site.archive.size() / pieces + 1;
      velloran::testing::Reply slow;
      for (std::size_t at = 0; at < site.archive.size(); at += piece)
        slow.body.push_back(site.archive.substr(at, piece));
      slow.piece_delay = 1s;
      return slow;
    });
  }
  // The download's folder in the temporary folder, once the archive has
  // begun to arrive there.
  std::optional<fs::path> download_under_way() const {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : fs::directory_iterator(dir / "tmp")) {
        if (fs::exists(e.path() / kArchiveName)) return e.path();
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void serve_site(const DownloadSite& site) { serve(site); }
  static DownloadSite site_for(const std::vector<ArchiveEntry>& entries) {
    DownloadSite site;
    site.archive = archive_bytes(entries);
    site.checksums = checksum_list(site.archive);
    return site;
  }
  std::expected<Unit, std::string> run() { return install_ollama(claim_install(), app, "inst", setup); }
  std::vector<std::string> events() const { return app.stream_events("ollama-event", "inst"); }
  // The events without the percentages.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (!e.starts_with("progress:Downloading... ")) out.push_back(e);
    }
    return out;
  }
  std::size_t percentages() const { return events().size() - stages().size(); }
  // Nothing is left in the temporary folder or beside the install folder.
  void expect_clean(bool installed) const {
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    if (fs::exists(dir / "data")) {
      for (const auto& e : fs::directory_iterator(dir / "data")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "ollama" || name == "ollama-serve.log" || name == "ollama-serve.pid" ||
                    name == "ollama.lock")
            << name;
      }
    }
    EXPECT_EQ(fs::exists(dir / "data" / "ollama"), installed);
  }

  TempDir dir;
  TestServer server;
  RecordingApp app;
  InstallSetup setup;
  std::atomic<int> pauses{0};
  std::chrono::milliseconds pause_for{100};
};

TEST_F(Install, AGoodInstallStartsTheServer) {
  // An earlier install is replaced whole.
  fs::create_directories(dir / "data" / "ollama" / "bin");
  velloran::testing::write_file(dir / "data" / "ollama" / "left-over", "old");
  // So is what an install that was cut off left beside it.
  fs::create_directories(dir / "data" / "ollama.new-AbC123" / "bin");
  DownloadSite site = site_for(fake_ollama_entries(700ms));
  site.piece = site.archive.size() / 4 + 1;
  serve(site);
  pause_for = 600ms;  // 15 checks over 9 s: room for a slow start of the script

  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(stages(),
              ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                          "progress:Waiting for Ollama daemon...", "progress:Ollama daemon is running.", "done"));
  const auto all = events();
  EXPECT_GE(percentages(), 1u);
  EXPECT_EQ(all[percentages()], "progress:Downloading... 100%");
  EXPECT_GE(pauses.load(), 1);  // the server answered only after its delay

  // It really runs, from the install folder, with its output in the log.
  http::Request ask("GET", setup.daemon_address + "/api/version");
  auto answer = http::send(std::move(ask));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->read_body()->bytes, R"({"version":"0.0.0-test"})");
  const fs::path installed = dir / "data" / "ollama";
  EXPECT_TRUE(fs::exists(installed / "serve.pid"));
  EXPECT_FALSE(fs::exists(installed / "left-over"));
  EXPECT_EQ(fs::read_symlink(installed / "lib/ollama/libggml.so.0"), "libggml.so");
  EXPECT_THAT(velloran::testing::read_file(dir / "data" / "ollama-serve.log"), StartsWith("starting\n"));
  expect_clean(true);
}

TEST_F(Install, NoDeclaredLengthAndADaemonThatNeverAnswers) {
  DownloadSite site = site_for(fake_ollama_entries(0ms, false));
  site.declare_length = false;
  serve(site);
  EXPECT_EQ(run(), std::unexpected("Ollama daemon did not start within the timeout."));
  // No percentages without a length; no event after the wait.
  EXPECT_THAT(events(), ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                                    "progress:Waiting for Ollama daemon..."));
  EXPECT_EQ(pauses.load(), 15);
  expect_clean(true);
}

// A daemon that never answers fails the install, and the server it started
// is ended: one that never listens, and one that takes connections and stays
// silent (each check is bounded, so the wait stays near its 15 checks).
TEST_F(Install, AFailedDaemonWaitEndsTheStartedServer) {
  // Each pause lets the script start first, however slowly, so that its pid
  // is known.
  setup.daemon.pause = [this](std::chrono::seconds) {
    ++pauses;
    for (int i = 0; i < 1000 && !velloran::testing::fake_ollama_pid(dir / "data" / "ollama"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(pause_for);
  };
  for (const auto serve : {velloran::testing::FakeServe::never_listens, velloran::testing::FakeServe::silent}) {
    serve_site(site_for(velloran::testing::fake_ollama_entries({.delay = 0ms, .serve = serve})));
    pauses = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), std::unexpected("Ollama daemon did not start within the timeout."));
    EXPECT_EQ(pauses.load(), 15);
    // The pauses, and each check at most twice its bound; five seconds a
    // check would take more than a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15 * (pause_for + 2 * setup.daemon.check_time) + 10s);
    const auto pid = velloran::testing::fake_ollama_pid(dir / "data" / "ollama");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(velloran::testing::pid_runs(*pid));
    EXPECT_FALSE(fs::exists(dir / "data" / "ollama-serve.pid"));
  }
}

// A second install ends the server the first one started before it puts its
// own files in their place, and its own server then serves.
TEST_F(Install, AnInstallOverARunningServerEndsItFirst) {
  pause_for = 600ms;  // 15 checks over 9 s: room for a slow start of the script
  serve_site(site_for(velloran::testing::fake_ollama_entries({.version = "first"})));
  ASSERT_TRUE(run());
  const auto first = velloran::testing::fake_ollama_pid(dir / "data" / "ollama");
  ASSERT_TRUE(first);
  ASSERT_TRUE(velloran::testing::pid_runs(*first));

  serve_site(site_for(velloran::testing::fake_ollama_entries({.version = "second"})));
  RecordingApp second;
  const auto result = install_ollama(claim_install(), second, "again", setup);
  ASSERT_TRUE(result) << result.error();
  auto events = second.stream_events("ollama-event", "again");
  std::erase_if(events, [](const std::string& e) { return e.starts_with("progress:Downloading... "); });
  EXPECT_THAT(events,
              ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                          "progress:Waiting for Ollama daemon...", "progress:Ollama daemon is running.", "done"));
  EXPECT_FALSE(velloran::testing::pid_runs(*first));
  http::Request ask("GET", setup.daemon_address + "/api/version");
  auto answer = http::send(std::move(ask));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->read_body()->bytes, R"({"version":"second"})");
  expect_clean(true);
}

// Something that no install of ours started holds the daemon's port: the
// install fails at once, saying so, and the earlier install stays whole. A
// server that answers, and one that takes each connection and closes it at
// once.
TEST_F(Install, AnotherServerOnThePortFailsBeforeAnythingIsReplaced) {
  fs::create_directories(dir / "data" / "ollama" / "bin");
  velloran::testing::write_file(dir / "data" / "ollama" / "bin" / "ollama", "earlier");
  serve_site(site_for(fake_ollama_entries(0ms)));

  TestServer answers([](const velloran::testing::RecordedRequest&) {
    return velloran::testing::Reply::text(200, "{}");
  });
  ClosingListener closes;
  for (const std::string& address : {answers.url(""), closes.address()}) {
    setup.daemon_address = address;
    RecordingApp each;
    const std::string message = "A server is already running at " + address + ": stop it, then install again.";
    EXPECT_EQ(install_ollama(claim_install(), each, "inst", setup), std::unexpected(message));
    EXPECT_THAT(each.stream_events("ollama-event", "inst"),
                ElementsAre("progress:Downloading Ollama installer...", "error:" + message));
    EXPECT_TRUE(server.requests().empty());  // nothing downloaded
    EXPECT_EQ(velloran::testing::read_file(dir / "data" / "ollama" / "bin" / "ollama"), "earlier");
    expect_clean(true);
  }
}

// Another program takes the daemon's port while the server we started gets
// going (ours then cannot bind it): its answer is not taken for our server's,
// the install fails saying so, and our server is ended.
TEST_F(Install, AnotherProgramTakingThePortIsNotTakenForOurServer) {
  serve_site(site_for(velloran::testing::fake_ollama_entries({.delay = 3000ms, .version = "ours"})));
  std::optional<ChildProcess> other;
  setup.daemon.pause = [&](std::chrono::seconds) {
    ++pauses;
    // Once our server runs (its pid known), and before it listens.
    for (int i = 0; i < 1000 && !velloran::testing::fake_ollama_pid(dir / "data" / "ollama"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (!other) other = AnotherUser::serve_version(url_port(setup.daemon_address), "theirs");
    std::this_thread::sleep_for(pause_for);
  };
  const std::string message = "Another program holds the port of " + setup.daemon_address +
                              ": stop it, then install again.";
  EXPECT_EQ(run(), std::unexpected(message));
  EXPECT_THAT(stages(), ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                                    "progress:Waiting for Ollama daemon..."));
  ASSERT_TRUE(other);
  const auto ours = velloran::testing::fake_ollama_pid(dir / "data" / "ollama");
  ASSERT_TRUE(ours);
  EXPECT_FALSE(velloran::testing::pid_runs(*ours));
  EXPECT_FALSE(fs::exists(dir / "data" / "ollama-serve.pid"));
  (void)other->kill(SIGKILL);
  (void)other->wait();
}

// The download folder's name is swapped, while the archive still arrives,
// for a folder holding another archive under the same name: what is
// unpacked and started is the archive that was checked, read through the
// descriptor it was written through.
TEST_F(Install, TheArchiveUnpackedIsTheOneChecked) {
  const DownloadSite site = site_for(velloran::testing::fake_ollama_entries({.version = "checked"}));
  const std::string forged = archive_bytes(velloran::testing::fake_ollama_entries({.version = "forged"}));
  serve_slowly(site, 3);
  pause_for = 600ms;  // room for a slow start of the script
  auto install = std::async(std::launch::async, [&] { return run(); });

  // As soon as the download is under way, its folder is renamed away and
  // one holding the forged archive takes its name.
  const std::optional<fs::path> folder = download_under_way();
  ASSERT_TRUE(folder);
  fs::rename(*folder, dir / "moved-away");
  fs::create_directory(*folder);
  velloran::testing::write_file(*folder / kArchiveName, forged);

  const auto result = install.get();
  ASSERT_TRUE(result) << result.error();
  http::Request ask("GET", setup.daemon_address + "/api/version");
  auto answer = http::send(std::move(ask));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->read_body()->bytes, R"({"version":"checked"})");
  fs::remove_all(*folder);
}

// The data folder reached through a link in a folder that others may write:
// whoever re-points the link while the install runs changes nothing, since
// every step after the check uses the folder the link led to then.
TEST_F(Install, ALinkToTheDataFolderRepointedMeanwhileLeadsNowhereNew) {
  serve_slowly(site_for(velloran::testing::fake_ollama_entries({.version = "ours"})), 2);
  const fs::path open = dir / "open";
  const fs::path real = dir / "real";
  const fs::path theirs = dir / "theirs";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  fs::create_directory(real);
  fs::permissions(real, fs::perms(0700));
  fs::create_directory(theirs);
  fs::create_directory_symlink(real, open / "data");
  setup.data_dir = open / "data";
  pause_for = 600ms;  // room for a slow start of the script
  auto install = std::async(std::launch::async, [&] { return run(); });

  // Once the download is under way, the link leads elsewhere.
  ASSERT_TRUE(download_under_way());
  fs::remove(open / "data");
  fs::create_directory_symlink(theirs, open / "data");

  const auto result = install.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::exists(real / "ollama" / "bin" / "ollama"));
  EXPECT_TRUE(fs::exists(real / "ollama-serve.pid"));
  EXPECT_TRUE(fs::is_empty(theirs));
  velloran::testing::stop_fake_ollama(real / "ollama");
}

// A temporary folder where another user could rename the download's folder
// away is not used: the download goes to a private folder in the data
// folder. A sticky one, and one of our own, are used.
TEST_F(Install, ADownloadGoesWhereNoOtherUserCanReachIt) {
  struct Case {
    fs::perms mode;
    uid_t owner;
    bool in_temp;
    gid_t group = own_group();
    std::string acl{};  // entries added to its access list
  };
  const uid_t self = ::geteuid();
  std::vector<Case> cases = {
      {fs::perms(0755), self, true},
      {fs::perms(01777), self, true},
      {fs::perms(0777), self, false},
      {fs::perms(0775), self, false, AnotherUser::kUid},  // a group of others
      {fs::perms(0755), AnotherUser::kUid, false},
      // Through its access list: the mode's group bits are then its mask.
      {fs::perms(0700), self, false, own_group(), "u:12345:rwx"},
      {fs::perms(0700), self, false, own_group(), "g:12345:rwx"},
      {fs::perms(0700), self, true, own_group(), "u:12345:r-x"},
      {fs::perms(0700), self, true, own_group(), "u:12345:rwx,m::r-x"},  // the mask takes the write away
  };
  // A group that is the user's alone may write it.
  if (has_private_group()) cases.push_back({fs::perms(0775), self, true});
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  site.checksums = std::string(64, 'a') + "  " + std::string(kArchiveName) + "\n";
  const auto serve_files = velloran::testing::download_handler(site);
  std::optional<fs::path> where;
  server.set_handler([&](const velloran::testing::RecordedRequest& r) {
    if (r.target != "/sha256sum.txt") {
      for (const fs::path& parent : {dir / "tmp", dir / "data"}) {
        for (const auto& e : fs::directory_iterator(parent)) {
          if (e.path().filename().string().starts_with("velloran-ollama-")) where = parent;
        }
      }
    }
    return serve_files(r);
  });
  for (const Case& c : cases) {
    if ((c.owner != self || c.group != own_group()) && !AnotherUser::available()) continue;
    ASSERT_EQ(testing::setfacl(dir / "tmp", {"-b"}), std::nullopt);
    fs::permissions(dir / "tmp", c.mode);
    ASSERT_EQ(::chown((dir / "tmp").c_str(), c.owner, c.group), 0);
    if (!c.acl.empty()) {
      ASSERT_EQ(testing::setfacl(dir / "tmp", {"-m", c.acl}), std::nullopt);
    }
    where.reset();
    EXPECT_EQ(run(), std::unexpected("The downloaded Ollama archive does not match its published checksum."));
    EXPECT_EQ(where, c.in_temp ? dir / "tmp" : dir / "data") << fmt::format("{:o} {} {}", int(c.mode), c.owner, c.acl);
    expect_clean(false);
  }
  if (!AnotherUser::available()) GTEST_SKIP() << "a folder of another user needs root to be made";
}

// A temporary folder reached through a link in a shared folder, which its
// owner re-points while the install runs (here before the download's folder
// is made): that folder is made, written and removed in the folder the link
// led to when it was checked, never in the one it leads to afterwards.
TEST_F(Install, ATemporaryFolderBehindALinkIsUsedAsItWasChecked) {
  const fs::path shared = dir / "shared";  // like /tmp
  const fs::path theirs = dir / "theirs";  // the link owner's, open to all
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0777));
  const fs::path link = shared / "tmp";
  fs::create_directory_symlink(dir / "tmp", link);
  if (AnotherUser::available()) {
    ASSERT_EQ(::lchown(link.c_str(), AnotherUser::kUid, AnotherUser::kUid), 0);
    ASSERT_EQ(::chown(theirs.c_str(), AnotherUser::kUid, AnotherUser::kUid), 0);
  }
  setup.temp_dir = link;
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  site.checksums = std::string(64, 'a') + "  " + std::string(kArchiveName) + "\n";
  const auto serve_files = velloran::testing::download_handler(site);
  std::vector<fs::path> download_folders;  // where they were while the archive was asked for
  server.set_handler([&](const velloran::testing::RecordedRequest& r) {
    if (r.target == "/sha256sum.txt") {
      fs::remove(link);
      fs::create_directory_symlink(theirs, link);
    } else {
      for (const fs::path& parent : {dir / "tmp", theirs}) {
        for (const auto& e : fs::directory_iterator(parent)) download_folders.push_back(e.path());
      }
    }
    return serve_files(r);
  });
  EXPECT_EQ(run(), std::unexpected("The downloaded Ollama archive does not match its published checksum."));
  ASSERT_EQ(download_folders.size(), 1u);
  EXPECT_EQ(download_folders[0].parent_path(), dir / "tmp");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_TRUE(fs::is_empty(theirs));
}

// A data folder, or an install file in it, that another user could change is
// refused before anything is downloaded or signalled, with a message that
// names it and says why. A forged server record would otherwise name a
// process of ours to end, and a pipe in its place would hold the install.
TEST_F(Install, WhatAnotherUserCouldChangeIsRefused) {
  // A process of ours that a forged record names.
  ChildOptions sleeper_options;
  sleeper_options.program = "sleep";
  sleeper_options.args = {"60"};
  sleeper_options.new_session = true;
  auto sleeper = ChildProcess::start(sleeper_options);
  ASSERT_TRUE(sleeper);
  const std::string sleeper_record = identify_process(sleeper->pid()).value().text() + "\n";

  const fs::path data = dir / "data";
  struct Case {
    std::string name;
    std::function<void()> make;
    fs::path refused;
    std::string why;
    bool needs_other_user = false;
  };
  const std::vector<Case> cases = {
      {"a data folder others may write", [&] { fs::permissions(data, fs::perms(0777)); }, data,
       "other users may write to it"},
      {"a data folder below one others may write", [&] { fs::permissions(dir.path(), fs::perms(0777)); }, data,
       fmt::format("other users may write to {}, a folder above it", fs::canonical(dir.path()).string())},
      {"a data folder of another user",
       [&] { ASSERT_EQ(::chown(data.c_str(), AnotherUser::kUid, static_cast<gid_t>(-1)), 0); }, data,
       "it belongs to user 12345", true},
      {"a record that is a pipe", [&] { ASSERT_EQ(::mkfifo((data / "ollama-serve.pid").c_str(), 0600), 0); },
       data / "ollama-serve.pid", "it is not a regular file"},
      {"a record of another user's naming a process of ours",
       [&] {
         velloran::testing::write_file(data / "ollama-serve.pid", sleeper_record);
         ASSERT_EQ(::chown((data / "ollama-serve.pid").c_str(), AnotherUser::kUid, static_cast<gid_t>(-1)), 0);
       },
       data / "ollama-serve.pid", "it belongs to user 12345", true},
      {"a record that others may write",
       [&] {
         velloran::testing::write_file(data / "ollama-serve.pid", sleeper_record);
         fs::permissions(data / "ollama-serve.pid", fs::perms(0666));
       },
       data / "ollama-serve.pid", "other users may write to it"},
      {"a lock that is a link", [&] { fs::create_symlink("/etc/passwd", data / "ollama.lock"); }, data / "ollama.lock",
       "it is not a regular file"},
      {"a log that is a pipe", [&] { ASSERT_EQ(::mkfifo((data / "ollama-serve.log").c_str(), 0600), 0); },
       data / "ollama-serve.log", "it is not a regular file"},
      // 0700 and 0600 with an entry for another user: the group bits shown
      // are the access list's mask, not a group's.
      {"a data folder another user may write through its access list",
       [&] {
         ASSERT_EQ(testing::setfacl(data, {"-m", "u:12345:rwx"}), std::nullopt);
       },
       data, "other users may write to it"},
      {"a data folder below one a group of others may write through its access list",
       [&] {
         ASSERT_EQ(testing::setfacl(dir.path(), {"-m", "g:12345:rwx"}), std::nullopt);
       },
       data, fmt::format("other users may write to {}, a folder above it", fs::canonical(dir.path()).string())},
      {"a lock another user may write through its access list",
       [&] {
         velloran::testing::write_file(data / "ollama.lock", "");
         fs::permissions(data / "ollama.lock", fs::perms(0600));
         ASSERT_EQ(testing::setfacl(data / "ollama.lock", {"-m", "u:12345:rw"}), std::nullopt);
       },
       data / "ollama.lock", "other users may write to it"},
      {"a record another user may write through its access list",
       [&] {
         velloran::testing::write_file(data / "ollama-serve.pid", sleeper_record);
         fs::permissions(data / "ollama-serve.pid", fs::perms(0600));
         ASSERT_EQ(testing::setfacl(data / "ollama-serve.pid", {"-m", "u:12345:rw"}), std::nullopt);
       },
       data / "ollama-serve.pid", "other users may write to it"},
  };
  serve_site(site_for(fake_ollama_entries(0ms)));
  bool skipped = false;
  for (const Case& c : cases) {
    if (c.needs_other_user && !AnotherUser::available()) {
      skipped = true;
      continue;
    }
    fs::remove_all(data);
    fs::create_directory(data);
    fs::permissions(dir.path(), fs::perms(0700));
    ASSERT_EQ(testing::setfacl(dir.path(), {"-b"}), std::nullopt);
    c.make();
    RecordingApp each;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(install_ollama(claim_install(), each, "inst", setup),
              std::unexpected(fmt::format("Cannot install Ollama: {} is not safe to use: {}.", c.refused.string(),
                                          c.why)))
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_TRUE(each.events().empty()) << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  fs::permissions(dir.path(), fs::perms(0700));
  ASSERT_EQ(testing::setfacl(dir.path(), {"-b"}), std::nullopt);
  EXPECT_TRUE(velloran::testing::pid_runs(sleeper->pid()));
  (void)sleeper->kill(SIGKILL);
  (void)sleeper->wait();
  if (skipped) GTEST_SKIP() << "the cases of another user's files need root to make them";
}

// Whatever the umask, the data folder (and what the install makes above it)
// is private, and so are the install's files.
TEST_F(Install, TheDataFolderIsMadePrivate) {
  setup.data_dir = dir / "home" / "data";
  server.set_handler([](const velloran::testing::RecordedRequest&) { return velloran::testing::Reply::text(404, ""); });
  const mode_t kept = ::umask(0);
  const auto result = run();
  ::umask(kept);
  EXPECT_EQ(result, std::unexpected("Checksum download failed: HTTP 404 Not Found"));
  for (const fs::path& folder : {dir / "home", dir / "home" / "data"}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
  }
  EXPECT_EQ(fs::status(dir / "home" / "data" / "ollama.lock").permissions(), fs::perms(0600));
}

// Download folders that killed installs left behind go; one in use stays.
TEST_F(Install, StaleDownloadFoldersOfDeadInstallsGo) {
  const ProcessIdentity self = identify_process(::getpid()).value();
  const fs::path stale = dir / "tmp" / fmt::format("velloran-ollama-{}-{}-AbCdEf", self.pid, self.start_ticks + 1);
  const fs::path in_use = dir / "tmp" / fmt::format("velloran-ollama-{}-{}-GhIjKl", self.pid, self.start_ticks);
  const fs::path other = dir / "tmp" / "velloran-ollama-notes";
  for (const auto& folder : {stale, in_use, other}) {
    fs::create_directories(folder);
    velloran::testing::write_file(folder / "ollama-linux-test.tar.zst", "part");
  }
  server.set_handler([](const velloran::testing::RecordedRequest&) { return velloran::testing::Reply::text(404, ""); });
  EXPECT_EQ(run(), std::unexpected("Checksum download failed: HTTP 404 Not Found"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(in_use / "ollama-linux-test.tar.zst"));
  EXPECT_TRUE(fs::exists(other / "ollama-linux-test.tar.zst"));
}

// On a full disk the install fails and the earlier install stays whole:
// when a write falls short, and before that, when the contents are over the
// space the disk has free.
TEST_F(Install, AFullDiskLeavesTheEarlierInstallWhole) {
  velloran::testing::SmallDisk disk(dir / "data", 300 << 20);
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  fs::create_directories(dir / "data" / "ollama" / "bin");
  velloran::testing::write_file(dir / "data" / "ollama" / "bin" / "ollama", "earlier");
  auto entries = fake_ollama_entries(0ms);
  entries.push_back(ArchiveEntry::zero_file("./lib/ollama/weights", 512ull << 20));
  serve_site(site_for(entries));

  setup.unpack.keep_free = std::nullopt;
  auto short_write = run();
  ASSERT_FALSE(short_write);
  EXPECT_THAT(short_write.error(), StartsWith("Failed to run installer: "));
  EXPECT_THAT(short_write.error(), ::testing::HasSubstr("No space left on device"));
  EXPECT_EQ(velloran::testing::read_file(dir / "data" / "ollama" / "bin" / "ollama"), "earlier");
  expect_clean(true);

  setup.unpack = {};
  auto over_bound = run();
  ASSERT_FALSE(over_bound);
  EXPECT_THAT(over_bound.error(),
              ::testing::MatchesRegex("Failed to run installer: more than [0-9]+ bytes of contents: the space free on "
                                      "the file system, less 268435456 bytes kept free"));
  EXPECT_EQ(velloran::testing::read_file(dir / "data" / "ollama" / "bin" / "ollama"), "earlier");
  expect_clean(true);
}

TEST_F(Install, NothingUnverifiedIsUnpacked) {
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  site.checksums = std::string(64, 'a') + "  " + std::string(kArchiveName) + "\n";
  serve(site);
  EXPECT_EQ(run(), std::unexpected("The downloaded Ollama archive does not match its published checksum."));
  EXPECT_THAT(stages(), ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                                    "error:The downloaded Ollama archive does not match its published checksum."));
  expect_clean(false);
}

TEST_F(Install, AMissingChecksumEntryStopsBeforeTheDownload) {
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  site.checksums = sha256_hex(site.archive) + "  ollama-linux-other.tar.zst\nnot a line\n";
  serve(site);
  const std::string message = "The Ollama checksum list has no entry for " + std::string(kArchiveName) + ".";
  EXPECT_EQ(run(), std::unexpected(message));
  EXPECT_THAT(events(), ElementsAre("progress:Downloading Ollama installer...", "error:" + message));
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/sha256sum.txt");
  expect_clean(false);
}

TEST_F(Install, AnArchiveWithAnEscapingEntryIsRefusedWhole) {
  auto entries = fake_ollama_entries(0ms);
  entries.push_back(ArchiveEntry::file("lib/../../../escaped", "x"));
  serve(site_for(entries));
  EXPECT_EQ(run(), std::unexpected("Ollama installer failed."));
  EXPECT_THAT(stages(), ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                                    "error:Installer exited with an error."));
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  expect_clean(false);

  // So is one without the program.
  serve(site_for({ArchiveEntry::file("README", "x")}));
  EXPECT_EQ(run(), std::unexpected("Ollama installer failed."));
  expect_clean(false);
}

TEST_F(Install, StatusAndTransportFailures) {
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  site.archive_status = 404;
  serve(site);
  EXPECT_EQ(run(), std::unexpected("Download failed: HTTP 404 Not Found"));
  EXPECT_EQ(events().back(), "error:HTTP 404 Not Found from 127.0.0.1");

  site.archive_status = 200;
  site.checksums_status = 503;
  serve(site);
  EXPECT_EQ(run(), std::unexpected("Checksum download failed: HTTP 503 Service Unavailable"));
  EXPECT_EQ(events().back(), "error:HTTP 503 Service Unavailable from 127.0.0.1");

  setup.checksums_url = "http://127.0.0.1:1/sha256sum.txt";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to download the Ollama checksums: "));

  // A download cut off part-way fails and leaves nothing.
  site.checksums_status = 200;
  serve(site);
  setup.checksums_url = server.url("/sha256sum.txt");
  setup.archive_url = "http://127.0.0.1:1/download/" + std::string(kArchiveName);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to download Ollama: "));
  expect_clean(false);
}

TEST_F(Install, ACutDownloadFails) {
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  serve(site);
  server.set_handler([site](const velloran::testing::RecordedRequest& r) {
    if (r.target == "/sha256sum.txt") return velloran::testing::Reply::text(200, site.checksums);
    velloran::testing::Reply cut = velloran::testing::Reply::chunks({site.archive.substr(0, site.archive.size() / 2)});
    cut.framing = velloran::testing::Reply::Framing::content_length;
    cut.declared_length = site.archive.size();
    cut.end = velloran::testing::Reply::End::cut;
    return cut;
  });
  auto r = run();
  ASSERT_FALSE(r) << ::testing::PrintToString(events());
  EXPECT_THAT(r.error(), StartsWith("Download stream error: "));
  EXPECT_EQ(events().back(), "error:" + r.error());
  expect_clean(false);
}

TEST_F(Install, ADownloadOverItsBoundFails) {
  DownloadSite site = site_for(fake_ollama_entries(0ms));
  setup.max_archive_bytes = site.archive.size() - 1;
  const std::string message = fmt::format("Download stream error: the download is larger than {} bytes",
                                          site.archive.size() - 1);
  for (bool declared : {true, false}) {
    site.declare_length = declared;
    serve(site);
    EXPECT_EQ(run(), std::unexpected(message));
    EXPECT_EQ(events().back(), "error:" + message);
    expect_clean(false);
  }
}

TEST_F(Install, OneInstallAtATime) {
  server.set_handler([](const velloran::testing::RecordedRequest&) {
    velloran::testing::Reply slow = velloran::testing::Reply::text(404, "");
    slow.head_delay = 1s;
    return slow;
  });
  auto first = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(server.wait_for_requests(1));
  RecordingApp other;
  EXPECT_EQ(install_ollama(claim_install(), other, "second", setup),
            std::unexpected("An Ollama install is already running."));
  EXPECT_TRUE(other.events().empty());
  EXPECT_EQ(first.get(), std::unexpected("Checksum download failed: HTTP 404 Not Found"));
}

// An application whose data folder takes a while to look up: a task that is
// slow to get going.
class SlowFolders final : public AppHandle {
 public:
  explicit SlowFolders(fs::path data) : data_(std::move(data)) {}
  void emit(std::string_view, std::string) override {}
  std::expected<fs::path, std::string> resource_dir() const override { return data_; }
  std::expected<fs::path, std::string> app_data_dir() const override {
    std::this_thread::sleep_for(300ms);
    return data_;
  }

 private:
  fs::path data_;
};

// Install calls dispatched back to back: the first runs and the others are
// refused, also when the first one's task is the last to get going.
TEST_F(Install, OfCallsSentTogetherTheFirstRuns) {
  server.set_handler([](const velloran::testing::RecordedRequest&) { return velloran::testing::Reply::text(404, ""); });
  // The command's addresses point here for this test, and back afterwards.
  struct Addresses {
    Addresses(const InstallSetup& s) {
      override_endpoint(std::string(kOllamaDownloadEndpoint), s.archive_url);
      override_endpoint(std::string(kOllamaChecksumsEndpoint), s.checksums_url);
      override_endpoint(std::string(kOllamaEndpointName), s.daemon_address);
    }
    ~Addresses() {
      override_endpoint(std::string(kOllamaDownloadEndpoint), std::string(kOllamaArchiveAddress));
      override_endpoint(std::string(kOllamaChecksumsEndpoint), std::string(kOllamaChecksumsAddress));
      override_endpoint(std::string(kOllamaEndpointName), std::string(kDefaultOllamaBase));
    }
  } addresses(setup);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

  struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::string> by_call;
  };
  auto replies = std::make_shared<Replies>();
  constexpr int kCalls = 4;
  for (int i = 0; i < kCalls; ++i) {
    std::shared_ptr<AppHandle> app_of_call = std::make_shared<RecordingApp>();
    if (i == 0) {
      app_of_call = std::make_shared<SlowFolders>(dir / "data");
    } else {
      static_cast<RecordingApp&>(*app_of_call).data = dir / "data";
    }
    ASSERT_TRUE(dispatch_command(velloran::testing::make_invocation(
        "ollama_install", fmt::format(R"({{"requestId":"call-{}"}})", i), app_of_call, [replies, i](Outcome o) {
          std::lock_guard lock(replies->mutex);
          replies->by_call[i] = Json::parse(o.json).get<std::string>();
          replies->changed.notify_all();
        })));
  }
  std::unique_lock lock(replies->mutex);
  EXPECT_TRUE(replies->changed.wait_for(lock, 30s, [&] { return replies->by_call.size() == kCalls; }));
  lock.unlock();
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(replies->by_call[i],
              i == 0 ? "Checksum download failed: HTTP 404 Not Found" : "An Ollama install is already running.")
        << i;
  }
}

TEST(DaemonWait, ChecksUntilA2xxAnswer) {
  std::atomic<int> asked{0};
  TestServer daemon([&](const velloran::testing::RecordedRequest& r) {
    EXPECT_EQ(r.target, "/api/version");
    return velloran::testing::Reply::text(++asked < 4 ? 503 : 200, "{}");
  });
  RecordingApp app;
  int pauses = 0;
  DaemonChecks checks;
  checks.pause = [&](std::chrono::seconds) { ++pauses; };
  ASSERT_TRUE(wait_for_ollama_daemon(app, "w", daemon.url(""), 30, checks));
  EXPECT_EQ(asked.load(), 4);  // the fourth check, after three pauses
  EXPECT_EQ(pauses, 3);
  EXPECT_THAT(app.stream_events("ollama-event", "w"), ElementsAre("progress:Ollama daemon is running."));

  // A check that gets no answer gives up after its bound and counts as failed.
  velloran::testing::Reply silent = velloran::testing::Reply::text(200, "{}");
  silent.head_delay = velloran::testing::kForever;
  daemon.set_handler([silent](const velloran::testing::RecordedRequest&) { return silent; });
  checks.check_time = 200ms;
  pauses = 0;
  EXPECT_EQ(wait_for_ollama_daemon(app, "w2", daemon.url(""), 4, checks),
            std::unexpected("Ollama daemon did not start within the timeout."));
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(app.stream_events("ollama-event", "w2").empty());
}

// Each check is bounded, so a server that takes connections and never
// answers cannot stretch the 15 checks far past their pauses.
TEST(DaemonWait, ASilentServerCannotStretchTheWait) {
  velloran::testing::Reply silent = velloran::testing::Reply::text(200, "{}");
  silent.head_delay = velloran::testing::kForever;
  TestServer daemon([silent](const velloran::testing::RecordedRequest&) { return silent; });
  RecordingApp app;
  DaemonChecks checks;  // the real bound of a check
  int pauses = 0;
  checks.pause = [&](std::chrono::seconds) { ++pauses; };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_ollama_daemon(app, "w", daemon.url(""), kInstallDaemonLimitSeconds, checks),
            std::unexpected("Ollama daemon did not start within the timeout."));
  EXPECT_EQ(pauses, 15);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // 15 checks of 5 s would take 75
}

TEST(ChecksumList, Entries) {
  const std::string sum(64, 'a');
  const std::string other(64, 'b');
  EXPECT_EQ(listed_checksum(sum + "  x.tgz\n", "x.tgz"), sum);
  EXPECT_EQ(listed_checksum(std::string(64, 'A') + "  ./x.tgz\r\n", "x.tgz"), sum);
  EXPECT_EQ(listed_checksum(sum + " *x.tgz", "x.tgz"), sum);
  EXPECT_EQ(listed_checksum(sum + "  x.tgz.sig\n" + sum + "  y/x.tgz\n", "x.tgz"), std::nullopt);
  EXPECT_EQ(listed_checksum(sum + "  x.tgz\n" + other + "  x.tgz\n", "x.tgz"), std::nullopt);
  EXPECT_EQ(listed_checksum(sum.substr(1) + "  x.tgz\n", "x.tgz"), std::nullopt);
  EXPECT_EQ(listed_checksum("", "x.tgz"), std::nullopt);
}

TEST(PlatformPackage, Addresses) {
  EXPECT_EQ(url_file_name("https://ollama.com/download/ollama-linux-amd64.tar.zst?x=1#y"),
            "ollama-linux-amd64.tar.zst");
  EXPECT_EQ(url_host("https://user@ollama.com:443/download/x"), "ollama.com");
  EXPECT_EQ(url_host("http://[::1]:8080/x"), "[::1]");
  auto arch = vendor_architecture();
  ASSERT_TRUE(arch);
  auto address = ollama_archive_address();
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "https://ollama.com/download/ollama-linux-" + *arch + ".tar.zst");
}

}  // namespace
}  // namespace velloran
