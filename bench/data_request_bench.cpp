// data_request against a local server sending 1 MiB, beside the HTTP layer
// alone and the curl tool fetching the same URL in the same run.
//
//   build/bench/data_request_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/data_request.hpp"
#include "http/client.hpp"
#include "vault/memory_store.hpp"
#include "vault/secret_store.hpp"

extern char** environ;

namespace velloran {
namespace {

constexpr std::size_t kBodyBytes = 1 << 20;

// A plain HTTP/1.1 server on 127.0.0.1 that answers every request with the
// same response and closes: as little work on the server side as possible,
// so that the figures are the client's.
class BenchServer {
 public:
  BenchServer() {
    std::string body(kBodyBytes, 'x');
    for (std::size_t i = 0; i < body.size(); i += 64) body[i] = '\n';
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/data"; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string_view rest = response_;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::string response_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

const BenchServer& server() {
  static const BenchServer* s = new BenchServer;
  return *s;
}

void BM_DataRequest(benchmark::State& state) {
  auto store = std::make_shared<MemoryEntryStore>();
  store->plant(EntryId{std::string(kServiceName), "conn:conn-bench:token"}, "fake-bench-token-1234");
  set_entry_store(store);
  for (auto _ : state) {
    DataRequestDto r;
    r.url = server().url();
    r.method = "GET";
    auto reply = data_request("conn-bench", {"token"}, AuthBearer{"token"}, r);
    if (!reply || reply->byte_count != kBodyBytes) state.SkipWithError("data_request failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_DataRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpLayerOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto response = http::send(http::Request("GET", server().url()));
    if (!response) state.SkipWithError("send failed");
    auto body = response->read_body();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_HttpLayerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process per fetch of the same URL, as a user would run it.
void BM_Curl(benchmark::State& state) {
  const std::string url = server().url();
  for (auto _ : state) {
    std::vector<char*> argv = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                               const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl is not installed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
