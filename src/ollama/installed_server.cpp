#include "ollama/installed_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "process/process_identity.hpp"
#include "util/os_error.hpp"
#include "util/private_files.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// The record, when there is one that reads. Only a private file of ours is
// read: a record that another user could have written would have us signal
// a process of their choosing.
std::expected<std::optional<ProcessIdentity>, std::string> read_record(const fs::path& data_dir) {
  auto in = open_private_file(data_dir / kServeRecord, O_RDONLY);
  if (!in) return std::unexpected(fmt::format("{}: {}", kServeRecord, in.error()));
  if (!*in) return std::nullopt;
  // "PID TICKS" and a line end: a longer file is not a record of ours.
  std::string text(64, '\0');
  ssize_t n;
  do {
    n = ::read(in->get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(fmt::format("{}: {}", kServeRecord, last_os_error_text()));
  text.resize(static_cast<std::size_t>(n));
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return ProcessIdentity::parse(text);
}

void drop_record(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kServeRecord, ec);
}

}  // namespace

void record_server(const fs::path& data_dir, const ChildProcess& server) {
  const auto identity = identify_process(server.pid());
  if (!identity) return;
  auto out = open_private_file(data_dir / kServeRecord, O_WRONLY | O_CREAT);
  if (!out) return;
  const std::string text = identity->text() + "\n";
  if (::ftruncate(out->get(), 0) != 0 ||
      ::write(out->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    drop_record(data_dir);
  }
}

std::expected<void, std::string> end_recorded_server(const fs::path& data_dir) {
  const auto server = read_record(data_dir);
  if (!server) return std::unexpected(server.error());
  if (*server) {
    if (auto ended = end_process(**server, kServerStopGrace, kServerKillWait); !ended) return ended;
  }
  drop_record(data_dir);
  return {};
}

std::expected<bool, std::string> recorded_server_runs(const fs::path& data_dir) {
  const auto server = read_record(data_dir);
  if (!server) return std::unexpected(server.error());
  return *server && is_running(**server);
}

void end_started_server(const fs::path& data_dir, ChildProcess& server) {
  if (const auto identity = identify_process(server.pid())) {
    (void)end_process(*identity, kServerStopGrace, kServerKillWait);
  }
  (void)server.kill(SIGKILL);  // whatever happened above, the child does not outlive this
  (void)server.wait();
  drop_record(data_dir);
}

}  // namespace velloran
