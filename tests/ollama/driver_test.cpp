// The Ollama commands end to end through the headless driver, their addresses
// pointed at local servers with --endpoint.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/fake_ollama.hpp"
#include "ollama/ollama_install.hpp"
#include "support/driver_process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velloran::testing::DriverProcess;
using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TempDir;
using velloran::testing::TestServer;
using namespace std::chrono_literals;

// Lines until the reply to `id`; the event payloads on the way, as "kind" or "kind:data".
std::vector<std::string> events_until_reply(DriverProcess& driver, const Json& id, Json& reply,
                                            std::chrono::seconds wait = 30s) {
  // Collects events in arrival order; replies to other ids are read and dropped.
  std::vector<std::string> events;
  for (;;) {
    // An empty result means nothing arrived within `wait`; throwing stops the test instead of
    // looping forever.
    auto line = driver.next(wait);
    if (!line) throw std::runtime_error("the driver went quiet");
    // Event lines carry "event", and any other line is taken as a reply matched by its "id".
    if (line->contains("event")) {
      EXPECT_EQ((*line)["event"], "ollama-event");
      const Json& p = (*line)["payload"];
      // A payload {"kind":"progress","data":"pulling manifest"} becomes "progress:pulling
      // manifest", and one without data such as {"kind":"done"} stays "done".
      events.push_back(p["kind"].get<std::string>() + (p.contains("data") ? ":" + p["data"].get<std::string>() : ""));
    } else if ((*line)["id"] == id) {
      reply = *line;
      return events;
    }
  }
}

TEST(OllamaDriver, StatusAndPullAtTheDefaultAddress) {
  // The version and tags routes answer the status command, and any other target gets the pull
  // stream.
  TestServer server([](const RecordedRequest& r) {
    if (r.target == "/api/version") return Reply::text(200, R"({"version":"0.9.1"})");
    if (r.target == "/api/tags") return Reply::text(200, R"({"models":[{"name":"qwen:0.5b"}]})");
    Reply pull = Reply::chunks({"{\"status\":\"pulling manifest\"}\n",
                                "{\"status\":\"pulling a\",\"completed\":1,\"total\":3}\n"});
    // After its two lines the pull stream sends nothing more, so the test relies on the cancel to
    // end the pull.
    pull.end = Reply::End::silent;
    return pull;
  });
  DriverProcess driver({"--endpoint", "ollama=" + server.url("")});
  EXPECT_EQ(write_json(driver.call("ollama_status")["ok"]),
            R"({"models":["qwen:0.5b"],"running":true,"version":"0.9.1"})");

  driver.send("p1", "ollama_pull", {{"requestId", "pull-1"}, {"model", "qwen:0.5b"}});
  auto first = driver.next(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"], Json({{"requestId", "pull-1"}, {"kind", "progress"}, {"data", "pulling manifest"}}));
  // Waits for a second event so the cancel arrives while the pull is already streaming.
  ASSERT_TRUE(driver.next(20s));
  driver.send("c1", "ollama_cancel_pull", {{"requestId", "pull-1"}});
  Json reply;
  std::vector<std::string> events = events_until_reply(driver, "p1", reply);
  EXPECT_EQ(reply["ok"], nullptr);
  // The line for completed 1 of total 3, shown as 33%, may or may not still be pending when
  // collection starts, so it is removed before the exact comparison.
  events.erase(std::remove(events.begin(), events.end(), "progress:pulling a 33%"), events.end());
  EXPECT_THAT(events, ElementsAre("progress:Cancelled.", "done"));
  // The last request the server recorded is the pull, and its body names the model.
  EXPECT_EQ(server.requests().back().body, R"({"name":"qwen:0.5b"})");
}

TEST(OllamaDriver, InstallWithTheRealDaemonWait) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  TestServer site;
  velloran::testing::DownloadSite content;
  // The fake daemon waits 2500 ms before it answers, so the install has to wait for it to come up.
  content.archive = velloran::testing::archive_bytes(velloran::testing::fake_ollama_entries(2500ms));
  // One line in sha256sum style: hex digest, two spaces, archive name.
  content.checksums = velloran::testing::sha256_hex(content.archive) + "  " +
                      std::string(velloran::testing::kArchiveName) + "\n";
  site.set_handler(velloran::testing::download_handler(content));
  const std::string daemon = velloran::testing::free_daemon_address();

  {
    // TMPDIR points the driver at a folder of this test so the emptiness check below can see what
    // the install left behind.
    DriverProcess driver({"--endpoint",
                          "ollama-download=" + site.url("/download/" + std::string(velloran::testing::kArchiveName)),
                          "--endpoint", "ollama-checksums=" + site.url("/sha256sum.txt"), "--endpoint",
                          "ollama=" + daemon, "--data", (dir / "data").string()},
                         {"TMPDIR=" + (dir / "tmp").string()});
    driver.send("i1", "ollama_install", {{"requestId", "inst"}});
    Json reply;
    auto events = events_until_reply(driver, "i1", reply, 60s);
    EXPECT_EQ(reply["ok"], nullptr) << reply;
    // Byte-count download lines vary with chunk timing, so they are dropped before the exact
    // comparison.
    std::erase_if(events, [](const std::string& e) { return e.starts_with("progress:Downloading... "); });
    EXPECT_THAT(events,
                ElementsAre("progress:Downloading Ollama installer...", "progress:Installing Ollama...",
                            "progress:Waiting for Ollama daemon...", "progress:Ollama daemon is running.", "done"));
    // The server outlives the call; the status command sees it.
    EXPECT_EQ(driver.call("ollama_status")["ok"]["version"], "0.0.0-test");
  }
  // Checked after the driver's scope ends: the install must leave no temporary files.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // The fake daemon outlives the driver, so it is killed through the pid file it writes in its
  // install folder.
  velloran::testing::stop_fake_ollama(dir / "data" / "ollama");
}

// Options that point the driver's install at the test's servers and folders.
std::vector<std::string> install_options(const TestServer& site, const std::string& daemon, const fs::path& data) {
  const std::string archive = site.url("/download/" + std::string(velloran::testing::kArchiveName));
  return {"--endpoint", "ollama-download=" + archive, "--endpoint", "ollama-checksums=" + site.url("/sha256sum.txt"),
          "--endpoint", "ollama=" + daemon,           "--data",     data.string()};
}

// An install of another process on the same data folder is refused while one
// runs, before it touches anything there.
TEST(OllamaDriver, AnotherProcessesInstallOnTheSameDataFolderIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  TestServer site([](const RecordedRequest&) {
    // A 404 delayed by 3 s keeps the in-process install busy while the driver tries its own
    // install.
    Reply slow = Reply::text(404, "");
    slow.head_delay = 3s;
    return slow;
  });
  InstallSetup setup;
  setup.archive_url = site.url("/download/" + std::string(velloran::testing::kArchiveName));
  setup.checksums_url = site.url("/sha256sum.txt");
  setup.daemon_address = velloran::testing::free_daemon_address();
  setup.temp_dir = dir / "tmp";
  setup.data_dir = dir / "data";
  velloran::testing::RecordingApp app;
  // Holds the install claim in this process, on a separate thread.
  auto here = std::async(std::launch::async, [&] { return install_ollama(claim_install(), app, "here", setup); });
  // Waiting for the first request ensures the in-process install is under way before the driver
  // starts.
  ASSERT_TRUE(site.wait_for_requests(1));

  DriverProcess driver(install_options(site, setup.daemon_address, setup.data_dir),
                       {"TMPDIR=" + (dir / "tmp").string()});
  const Json reply = driver.call("ollama_install", {{"requestId", "there"}});
  EXPECT_EQ(reply["error"], "An Ollama install is already running.");
  EXPECT_TRUE(driver.seen.empty());  // not even its first progress event
  // Only the in-process install's request reached the site, so the refused install fetched
  // nothing.
  EXPECT_EQ(site.requests().size(), 1u);
  // The first request is the checksum download, so the 404 ends that install with this message.
  EXPECT_EQ(here.get(), std::unexpected("Checksum download failed: HTTP 404 Not Found"));
}

}  // namespace
}  // namespace velloran
