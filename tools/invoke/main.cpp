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

#include <algorithm>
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "app/endpoint_names.hpp"
#include "invoke/call_line.hpp"
#include "system/app_paths.hpp"
#include "util/endpoints.hpp"
#include "util/json.hpp"
#include "util/quoted_value.hpp"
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
    "--endpoint points a compiled-in remote address elsewhere; NAME is one of {}.\n"
    "--store=memory keeps secrets in process memory instead of the Secret Service, for tests;\n"
    "--store-timeout-ms bounds each Secret Service operation (default 10000).\n";

// The options, each with what its value must be.
struct OptionRule {
  std::string_view name;
  std::string_view value;
};
constexpr OptionRule kOptions[] = {
    {"--endpoint", "NAME=URL"},
    {"--resources", "a folder"},
    {"--data", "a folder"},
    {"--store", "secret-service or memory"},
    {"--store-timeout-ms", "a whole number of milliseconds from 1 to 4294967295"},
};

// "a, b, c or d"
std::string listed(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// The options, or the one sentence that says which is wrong and why.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const auto* rule = std::ranges::find(kOptions, name, &OptionRule::name);
    if (rule == std::end(kOptions)) return std::unexpected(fmt::format("{} is not an option.", quoted_value(a)));
    std::string_view value;
    std::string written(a);  // the option and its value as given
    if (eq != std::string_view::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
      written = fmt::format("{} {}", a, value);
    } else {
      return std::unexpected(fmt::format("{} needs a value: {}.", name, rule->value));
    }
    const auto wrong = [&](std::string_view why) {
      return std::unexpected(fmt::format("{}: {}.", quoted_value(written), why));
    };
    const auto expected = [&] { return wrong(fmt::format("expected {}", rule->value)); };

    if (name == "--endpoint") {
      const auto sep = value.find('=');
      if (sep == std::string_view::npos || sep == 0 || sep + 1 == value.size()) return expected();
      const std::string_view endpoint_name = value.substr(0, sep);
      if (!is_endpoint_name(endpoint_name)) {
        return wrong(fmt::format("no remote address is named \"{}\"; the names are {}", quoted_value(endpoint_name),
                                 listed(endpoint_names())));
      }
      override_endpoint(std::string(endpoint_name), std::string(value.substr(sep + 1)));
    } else if (name == "--resources" || name == "--data") {
      if (value.empty()) return expected();
      (name == "--data" ? options.data : options.resources) = std::filesystem::path(value);
    } else if (name == "--store") {
      if (value != "memory" && value != "secret-service") return expected();
      options.memory_store = value == "memory";
    } else {
      std::uint32_t ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms == 0) return expected();
      options.store_timeout = std::chrono::milliseconds(ms);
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
    const std::string text = fmt::format("corvek-invoke: {}\n{}", options.error(),
                                         fmt::format(fmt::runtime(kUsage), listed(endpoint_names())));
    std::fputs(text.c_str(), stderr);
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
