// corvek-invoke: the back end's commands with no window, for tests and
// scripting. One JSON object per input line,
//   {"id": any, "command": name, "args": any (optional)}
// (or "bytes": base64 in place of "args", to send a raw byte payload), and one
// line per outcome, {"id": same, "ok": reply} or {"id": same, "error": error},
// and per event, {"event": name, "payload": payload}. The calls go through
// the same dispatcher as the application's: each call waits for the earlier
// calls that touch what it touches, and no others, so replies of unrelated
// calls may come in another order than their lines (each carries its id). At
// the end of input the driver waits for every pending call.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "invoke/call_line.hpp"
#include "system/app_paths.hpp"
#include "util/endpoints.hpp"
#include "util/json.hpp"
#include "vault/memory_store.hpp"
#include "vault/secret_service_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

// Writes whole lines to standard output, one at a time.
class LineWriter {
 public:
  void write(std::string line) {
    line += '\n';
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n <= 0) return;  // standard output is gone; nothing more to do
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mutex_;
};

// Calls in flight, so that the end of input can wait for them.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

struct Options {
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> data;
  bool memory_store = false;
  std::chrono::milliseconds store_timeout = SecretServiceStore::kDefaultTimeout;
};

class DriverApp final : public AppHandle {
 public:
  DriverApp(LineWriter& out, Options options) : out_(out), options_(std::move(options)) {}

  void emit(std::string_view event, std::string payload) override {
    out_.write(fmt::format(R"({{"event":{},"payload":{}}})", write_json(Json(event)), payload));
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    if (options_.resources) return *options_.resources;
    return default_resource_dir();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (options_.data) return *options_.data;
    return default_app_data_dir();
  }

 private:
  LineWriter& out_;
  Options options_;
};

constexpr std::string_view kUsage =
    "usage: corvek-invoke [--endpoint NAME=URL]... [--resources DIR] [--data DIR]\n"
    "                     [--store=secret-service|memory] [--store-timeout-ms MS]\n"
    "Reads one JSON call per line on standard input and writes replies and events as JSON lines.\n"
    "--store=memory keeps secrets in process memory instead of the Secret Service, for tests;\n"
    "--store-timeout-ms bounds each Secret Service operation (default 10000).\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
      if (a == name && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (auto v = value("--endpoint")) {
      const auto eq = v->find('=');
      if (eq == std::string_view::npos || eq == 0) return std::nullopt;
      override_endpoint(std::string(v->substr(0, eq)), std::string(v->substr(eq + 1)));
    } else if (auto r = value("--resources")) {
      options.resources = std::filesystem::path(*r);
    } else if (auto d = value("--data")) {
      options.data = std::filesystem::path(*d);
    } else if (auto st = value("--store")) {
      if (*st != "memory" && *st != "secret-service") return std::nullopt;
      options.memory_store = *st == "memory";
    } else if (auto t = value("--store-timeout-ms")) {
      std::uint32_t ms = 0;
      const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
      if (ec != std::errc() || end != t->data() + t->size() || ms == 0) return std::nullopt;
      options.store_timeout = std::chrono::milliseconds(ms);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::string outcome_line(const std::string& id, const Outcome& o) {
  return fmt::format(R"({{"id":{},"{}":{}}})", id, o.ok ? "ok" : "error", o.json);
}

// One input line: dispatch it, or answer a malformed one at once.
void handle_line(std::string_view line, LineWriter& out, Pending& pending, const std::shared_ptr<DriverApp>& app) {
  auto call = decode_call_line(line);
  if (!call) return out.write(outcome_line(call.error().id, message_outcome(call.error().message)));
  Invocation inv;
  inv.command = std::move(call->command);
  inv.args = std::move(call->args);
  inv.app = app;
  pending.add();
  inv.respond = [&out, &pending, id = std::move(call->id)](Outcome o) {
    out.write(outcome_line(id, o));
    pending.done();
  };
  invoke_command(std::move(inv));
}

int run_driver(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // A peer that closes a pipe must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options->memory_store) {
    set_entry_store(std::make_shared<MemoryEntryStore>());
  } else {
    set_entry_store(std::make_shared<SecretServiceStore>(options->store_timeout));
  }
  std::ios::sync_with_stdio(false);

  LineWriter out;
  Pending pending;
  auto app = std::make_shared<DriverApp>(out, std::move(*options));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    handle_line(line, out, pending, app);
  }
  pending.wait_idle();
  return 0;
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  const int code = velloran::run_driver(argc, argv);
  // Leave without static destructors: detached workers (readers of child
  // processes, idle pool threads) may still be alive.
  std::fflush(nullptr);
  ::_exit(code);
}
