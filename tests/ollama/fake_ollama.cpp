#include "ollama/fake_ollama.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "process/process_identity.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace velloran::testing {

std::string fake_ollama_script(const FakeOllama& fake) {
  const char* mode = fake.serve == FakeServe::answers  ? "answers"
                     : fake.serve == FakeServe::silent ? "silent"
                                                       : "never";
  return fmt::format(R"(#!/usr/bin/env python3
import http.server, json, os, socket, sys, threading, time, urllib.parse
if sys.argv[1:] != ["serve"]:
    sys.exit(2)
with open("serve.pid", "w") as f:
    f.write(str(os.getpid()))
threading.Timer(60, lambda: os._exit(0)).start()
print("starting", flush=True)
time.sleep({delay})
host = os.environ["OLLAMA_HOST"]
url = urllib.parse.urlsplit(host if "://" in host else "http://" + host)
if "{mode}" == "never":
    time.sleep(120)
if "{mode}" == "silent":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((url.hostname, url.port))
    s.listen(64)
    time.sleep(120)
body = json.dumps({{"version": "{version}"}}, separators=(",", ":")).encode()
class Version(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        print("request", self.path, flush=True)
http.server.HTTPServer((url.hostname, url.port), Version).serve_forever()
)",
                     fmt::arg("delay", static_cast<double>(fake.delay.count()) / 1000.0), fmt::arg("mode", mode),
                     fmt::arg("version", fake.version));
}

std::vector<ArchiveEntry> fake_ollama_entries(const FakeOllama& fake) {
  return {ArchiveEntry::folder("./bin"), ArchiveEntry::file("./bin/ollama", fake_ollama_script(fake), 0755),
          ArchiveEntry::folder("./lib/ollama"),
          ArchiveEntry::file("./lib/ollama/libggml.so", std::string(300'000, 'g')),
          ArchiveEntry::symlink("./lib/ollama/libggml.so.0", "libggml.so")};
}

std::vector<ArchiveEntry> fake_ollama_entries(std::chrono::milliseconds delay, bool listens) {
  return fake_ollama_entries(FakeOllama{delay, listens ? FakeServe::answers : FakeServe::never_listens});
}

namespace {

// The lowest port the system hands out by itself (to a bind to port 0 or an
// outgoing connection); ports below it are taken only when asked for.
std::uint16_t lowest_system_port() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(in >> low) || low > 65535) return 0;
  return static_cast<std::uint16_t>(low);
}

// A socket bound to 127.0.0.1:port that nothing else may bind, though a
// server that sets SO_REUSEADDR may, and may listen there.
std::optional<int> reserve(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound without the reuse flag first: that fails while any socket holds
  // the port. The flag set afterwards lets the server in.
  const int on = 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

}  // namespace

std::string free_daemon_address() {
  // The daemon binds the port only later, and the wait takes anyone else
  // listening there for another program: so the port is one the system
  // never picks for another test's server, and it stays reserved, against
  // other test processes, for as long as this process runs.
  static std::mutex lock;
  static std::mt19937 random{std::random_device{}()};
  const std::lock_guard hold(lock);
  const std::uint16_t below = lowest_system_port();
  constexpr std::uint16_t kLowest = 10000;
  for (int attempt = 0; below > kLowest + 100 && attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(kLowest, below - 1)(random));
    if (reserve(port)) return fmt::format("http://127.0.0.1:{}", port);  // kept open on purpose
  }
  LoopbackSocket s = bind_loopback();
  const std::uint16_t port = s.port;
  ::close(s.fd);
  return fmt::format("http://127.0.0.1:{}", port);
}

std::optional<pid_t> fake_ollama_pid(const std::filesystem::path& install_dir) {
  const auto pid_file = install_dir / "serve.pid";
  std::ifstream in(pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 1) return std::nullopt;  // none, or not written yet
  return pid;
}

// A zombie (ended, not yet collected by its parent) has ended.
bool pid_runs(pid_t pid) { return identify_process(pid).has_value(); }

void stop_fake_ollama(const std::filesystem::path& install_dir) {
  const auto pid = fake_ollama_pid(install_dir);
  if (!pid) return;
  ::kill(*pid, SIGKILL);
  // It is not our child (the back end gave it up): wait until it is gone.
  for (int i = 0; i < 200 && pid_runs(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Handler download_handler(const DownloadSite& site) {
  return [site](const RecordedRequest& r) {
    if (r.target == "/sha256sum.txt") return Reply::text(site.checksums_status, site.checksums);
    if (r.target != "/download/" + std::string(kArchiveName)) return Reply::text(404, "");
    if (site.archive_status != 200) return Reply::text(site.archive_status, "no");
    Reply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    for (std::size_t at = 0; at < site.archive.size(); at += site.piece)
      reply.body.push_back(site.archive.substr(at, site.piece));
    reply.piece_delay = std::chrono::milliseconds(5);
    if (!site.declare_length) reply.framing = Reply::Framing::until_close;
    return reply;
  };
}

}  // namespace velloran::testing
