#include "ollama/installed_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <system_error>

#include "process/process_identity.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// The record, when there is one that reads.
std::optional<ProcessIdentity> read_record(const fs::path& data_dir) {
  std::ifstream in(data_dir / kServeRecord, std::ios::binary);
  if (!in) return std::nullopt;
  // "PID TICKS" and a line end: a longer file is not a record of ours.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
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
  const fs::path file = data_dir / kServeRecord;
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return;
  const std::string text = identity->text() + "\n";
  if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) drop_record(data_dir);
}

std::expected<void, std::string> end_recorded_server(const fs::path& data_dir) {
  if (const auto server = read_record(data_dir)) {
    if (auto ended = end_process(*server, kServerStopGrace, kServerKillWait); !ended) return ended;
  }
  drop_record(data_dir);
  return {};
}

bool recorded_server_runs(const fs::path& data_dir) {
  const auto server = read_record(data_dir);
  return server && is_running(*server);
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
