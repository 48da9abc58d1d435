/*
 * Runs the install as one fixed sequence: take the claim and the folder lock, refuse when an
 * unrecorded server answers at the daemon's address, fetch the vendor's checksum, download the
 * archive into a fresh private folder while hashing each written piece, compare digests, stage the
 * package from that same descriptor, end the earlier recorded server, check the port again,
 * commit, then start, record and watch the new server until its daemon answers. Many failures go
 * through Fail, which sends an "error" event before returning the message; several others, mostly
 * system errors, return without one. ollama_install only gathers addresses and folders into an
 * InstallSetup.
 */
#include "ollama/ollama_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/status.hpp"
#include "llm/response_text.hpp"
#include "llm/stream_events.hpp"
#include "ollama/download_folder.hpp"
#include "ollama/install_folder.hpp"
#include "ollama/installed_server.hpp"
#include "ollama/ollama_base.hpp"
#include "ollama/platform_package.hpp"
#include "ollama/sha256.hpp"
#include "process/listening_sockets.hpp"
#include "process/process_identity.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloading = "Downloading Ollama installer...";
constexpr std::string_view kInstalling = "Installing Ollama...";
constexpr std::string_view kWaiting = "Waiting for Ollama daemon...";
constexpr std::string_view kInstallerError = "Installer exited with an error.";
constexpr std::string_view kInstallerFailed = "Ollama installer failed.";
constexpr std::string_view kChecksumMismatch = "The downloaded Ollama archive does not match its published checksum.";

std::string download_failed(std::string_view cause) { return fmt::format("Failed to download Ollama: {}", cause); }
std::string checksums_failed(std::string_view cause) {
  return fmt::format("Failed to download the Ollama checksums: {}", cause);
}
// Only the URL's host goes into the text, so the event names the site and not the full address.
std::string status_from(int status, std::string_view url) {
  return fmt::format("HTTP {} from {}", http::status_text(status), url_host(url));
}
std::string temp_file_failed(std::string_view cause) { return fmt::format("Failed to create temp file: {}", cause); }
std::string write_failed(std::string_view cause) { return fmt::format("Failed to write installer: {}", cause); }
std::string stream_failed(std::string_view cause) { return fmt::format("Download stream error: {}", cause); }
std::string run_failed(std::string_view cause) { return fmt::format("Failed to run installer: {}", cause); }
std::string start_failed(std::string_view cause) { return fmt::format("Failed to start Ollama: {}", cause); }
std::string no_checksum(std::string_view file) {
  return fmt::format("The Ollama checksum list has no entry for {}.", file);
}
// Used both when the declared length is too large and when the bytes actually received pass the
// limit.
std::string too_large(std::uint64_t limit) { return fmt::format("the download is larger than {} bytes", limit); }
std::string lock_failed(std::string_view cause) { return fmt::format("Failed to lock the Ollama install: {}", cause); }
std::string server_running(std::string_view address) {
  return fmt::format("A server is already running at {}: stop it, then install again.", address);
}
std::string stop_failed(std::string_view cause) {
  return fmt::format("Could not stop the Ollama server that an earlier install started: {}", cause);
}

// How long the look at the daemon's address waits for a server that took
// the connection to answer.
constexpr std::chrono::milliseconds kPortCheckTime{1'000};

// Holds the emitter and request id so that each failure path can emit its "error" event and
// produce the returned message in a single return statement.
struct Fail {
  Emitter& emitter;
  const std::string& request_id;

  // With an "error" event first.
  std::unexpected<std::string> with_event(std::string_view event_text, std::string message) const {
    emit_ollama_event(emitter, request_id, "error", event_text);
    return std::unexpected(std::move(message));
  }
  // The one-argument form uses the same text for the event and for the returned message.
  std::unexpected<std::string> with_event(std::string message) const { return with_event(message, message); }
};

// Sends a download's GET and waits for its head. No answer fails with
// `no_answer`'s text and no event; a status outside 2xx with an "error" event
// that names the site, and "{what} failed: HTTP {}".
std::expected<http::Response, std::string> start_download(http::Request request, const Fail& fail,
                                                          std::string (*no_answer)(std::string_view),
                                                          std::string_view what) {
  // The URL is copied before the request is moved into send, because the status message still
  // needs it afterwards.
  const std::string url = request.url;
  auto response = http::send(std::move(request));
  // No answer at all returns only the caller's message and sends no event, so the caller decides
  // on the prefix through no_answer.
  if (!response) return std::unexpected(no_answer(response.error().text));
  if (!is_success_status(response->status())) {
    return fail.with_event(status_from(response->status(), url),
                           fmt::format("{} failed: HTTP {}", what, http::status_text(response->status())));
  }
  return std::move(*response);
}

// The vendor's published SHA-256 of `file_name`.
std::expected<std::string, std::string> fetch_checksum(const InstallSetup& setup, const std::string& file_name,
                                                       const Fail& fail) {
  http::Request request("GET", setup.checksums_url);
  request.timeout = setup.checksums_time;
  auto response = start_download(std::move(request), fail, &checksums_failed, "Checksum download");
  if (!response) return std::unexpected(std::move(response.error()));
  // The read is capped at max_checksums_bytes, and a body that is longer than the cap comes back
  // with truncated set instead of failing.
  auto body = response->read_body(setup.max_checksums_bytes);
  if (!body) return fail.with_event(checksums_failed(body.error().text));
  if (body->truncated) return fail.with_event(checksums_failed(too_large(setup.max_checksums_bytes)));
  // listed_checksum looks up the entry for file_name in the fetched list; when the list has no
  // such entry the install fails before anything is downloaded.
  auto digest = listed_checksum(body->bytes, file_name);
  if (!digest) return fail.with_event(no_checksum(file_name));
  return std::move(*digest);
}

// Keeps the descriptor open so that the staging step reads the same file whose digest was taken,
// with no reopen by name.
struct Downloaded {
  UniqueFd file;  // written through this, and read back through it
  std::string digest;
};

// Downloads the archive into `file` of the open `folder`, with the
// percentage events; returns the descriptor it was written through and its
// SHA-256, taken of what was written.
std::expected<Downloaded, std::string> download_archive(Emitter& emitter, const std::string& request_id,
                                                        const InstallSetup& setup, int folder, const std::string& file,
                                                        const Fail& fail) {
  http::Request request("GET", setup.archive_url);
  // Only silence is bounded here, not the total time, so a slow but steady download of a large
  // archive is not cut off.
  request.idle_timeout = setup.download_silence;
  auto response = start_download(std::move(request), fail, &download_failed, "Download");
  if (!response) return std::unexpected(std::move(response.error()));
  const std::optional<std::uint64_t> length = response->content_length();
  // A declared length over the limit fails before any file is created; a response without a
  // declared length is still capped by the running count below.
  if (length && *length > setup.max_archive_bytes) {
    return fail.with_event(stream_failed(too_large(setup.max_archive_bytes)));
  }

  // The file is opened relative to the checked folder's descriptor: O_EXCL fails when the name
  // already exists and O_NOFOLLOW refuses a link. Mode 0600 keeps it private, and O_RDWR lets it
  // be read back later.
  UniqueFd out(::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return std::unexpected(temp_file_failed(last_os_error_text()));

  Sha256 hash;
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail.with_event(stream_failed(chunk.error().text));
    // An empty optional marks the end of the stream.
    if (!*chunk) break;
    const std::string& piece = **chunk;
    received += piece.size();
    // The count is checked before the piece is written, so a stream that sends more than it
    // declared, or declares nothing, never writes past max_archive_bytes.
    if (received > setup.max_archive_bytes) return fail.with_event(stream_failed(too_large(setup.max_archive_bytes)));
    for (std::size_t done = 0; done < piece.size();) {
      // Loops until the whole piece is written, because write may take only part of it; a write
      // interrupted by a signal (EINTR) is retried.
      const ssize_t n = ::write(out.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(write_failed(last_os_error_text()));
      done += static_cast<std::size_t>(n);
    }
    // The hash is fed only after the piece is fully written, so the digest describes exactly what
    // the file holds.
    hash.update(piece);
    // Percentages are emitted only when the server declared a non-zero length, because
    // progress_percent must not divide by 0; for example, 512 of 2048 bytes gives "Downloading...
    // 25%".
    if (length && *length > 0) {
      emit_ollama_event(emitter, request_id, "progress",
                        fmt::format("Downloading... {}%", progress_percent(received, *length)));
    }
  }
  return Downloaded{std::move(out), hash.hex_digest()};
}

// The started server as the daemon wait looks at it: still running, and
// the session it leads holding the daemon's port.
StartedServer watch_server(const ChildProcess& server, std::uint16_t port, const fs::path& log) {
  // The identity is taken now, while the child is known to be ours; when it cannot be taken, the
  // running check always reports false.
  const std::optional<ProcessIdentity> identity = identify_process(server.pid());
  const pid_t session = server.pid();  // it leads a session of its own
  // Both lambdas capture by value, so the watch does not depend on the ChildProcess once it has
  // been built.
  return StartedServer{[identity] { return identity && is_running(*identity); },
                       [port, session] { return listeners_on_port(port, session); }, log.string()};
}

}  // namespace

std::expected<Unit, std::string> install_ollama(InstallClaim claim, Emitter& emitter, const std::string& request_id,
                                                const InstallSetup& given) {
  // A claim that is not held fails at once with no event, before any folder is touched.
  if (!claim.held()) return std::unexpected(std::string(kInstallAlreadyRunning));
  auto data_dir = check_install_folder(given.data_dir);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  InstallSetup setup = given;
  // From here on, the setup uses the checked data folder in place of the path it was given.
  setup.data_dir = std::move(*data_dir);
  auto lock = lock_install(setup.data_dir);
  // OS errors get the lock prefix; other refusals pass through with their own text.
  if (!lock) return std::unexpected(lock.error().os ? lock_failed(lock.error().text) : std::move(lock.error().text));
  // A temporary folder where another user could rename our folder away and
  // put one of theirs in its place is not used.
  auto downloads = open_download_parent(setup.temp_dir, setup.data_dir);
  if (!downloads) return std::unexpected(std::move(downloads.error()));
  // Clears the folders left behind by installs that were killed, before this install makes its
  // own.
  remove_stale_download_folders(downloads->fd.get());
  const Fail fail{emitter, request_id};

  // This is the first event; every event-sending failure after it follows a "progress" event.
  emit_ollama_event(emitter, request_id, "progress", kDownloading);
  // A server of someone else's at the daemon's address would keep serving
  // after the install: refused before anything is downloaded.
  auto recorded = recorded_server_runs(setup.data_dir);
  if (!recorded) return std::unexpected(stop_failed(recorded.error()));
  // When our own recorded server is still running, the port check is skipped, because that server
  // is ended later; otherwise any answer at the address belongs to someone else.
  if (!*recorded && server_at(setup.daemon_address, kPortCheckTime)) {
    return fail.with_event(server_running(setup.daemon_address));
  }
  // The name from the URL is what the checksum list is searched for, even when the file on disk is
  // given another name below.
  const std::string file_name = url_file_name(setup.archive_url);
  auto expected_digest = fetch_checksum(setup, file_name, fail);
  if (!expected_digest) return std::unexpected(std::move(expected_digest.error()));

  // A private folder of our own: nobody else can place, replace or change
  // the file between download and use.
  // Removed with what it holds whatever the outcome.
  auto folder = DownloadFolder::make(downloads->fd.get());
  if (!folder) return std::unexpected(temp_file_failed(folder.error()));
  // An empty name, ".", or ".." would not make a plain file inside the folder; for example, a URL
  // ending in "/" gives an empty name, so the file becomes "ollama-archive".
  const bool plain_name = !file_name.empty() && file_name != "." && file_name != "..";
  const std::string download = plain_name ? file_name : std::string("ollama-archive");
  auto archive = download_archive(emitter, request_id, setup, folder->fd(), download, fail);
  if (!archive) return std::unexpected(std::move(archive.error()));

  emit_ollama_event(emitter, request_id, "progress", kInstalling);
  // The digest is compared before any unpacking, so a mismatched archive never reaches the install
  // folder.
  if (archive->digest != *expected_digest) return fail.with_event(std::string(kChecksumMismatch));

  const fs::path install_dir = setup.data_dir / kInstallFolder;
  // Unpacks from the descriptor the hash was taken through, into a staged form that does not
  // replace anything until commit.
  auto staged = stage_package(archive->file.get(), install_dir, setup.unpack);
  if (!staged) {
    // Only system errors keep their own text; any other unpack failure gives the user the generic
    // installer error.
    if (staged.error().os) return std::unexpected(run_failed(staged.error().text));
    return fail.with_event(kInstallerError, std::string(kInstallerFailed));
  }
  // The earlier install's server runs from the files the swap replaces.
  if (auto ended = end_recorded_server(setup.data_dir); !ended) return std::unexpected(stop_failed(ended.error()));
  // A second look closes the gap since the first one: a foreign server that took the port
  // meanwhile fails the install before commit.
  if (server_at(setup.daemon_address, kPortCheckTime)) return fail.with_event(server_running(setup.daemon_address));
  if (auto committed = staged->commit(); !committed) return std::unexpected(run_failed(committed.error().text));

  const fs::path log = setup.data_dir / kServeLog;
  auto server = start_ollama_server(install_dir, log, setup.daemon_address);
  if (!server) return std::unexpected(start_failed(server.error()));
  // Recorded before the wait, so a later install can still find this server if this run ends
  // during the wait.
  record_server(setup.data_dir, *server);

  emit_ollama_event(emitter, request_id, "progress", kWaiting);
  const StartedServer watch = watch_server(*server, url_port(setup.daemon_address), log);
  // The watch lets the wait count only an answer that comes while our server runs and its session
  // alone holds the port.
  if (auto up = wait_for_ollama_daemon(emitter, request_id, setup.daemon_address, kInstallDaemonLimitSeconds,
                                       setup.daemon, &watch);
      !up) {
    // A server whose daemon never answered is ended and its record dropped before the wait's error
    // is returned.
    end_started_server(setup.data_dir, *server);
    return std::unexpected(std::move(up.error()));
  }
  server->detach();  // it serves on after this call; the reaper collects it when it ends
  emit_ollama_event(emitter, request_id, "done");
  return unit;
}

// Fills only the addresses and folders; the limits and timings keep their InstallSetup defaults.
std::expected<Unit, std::string> ollama_install(InstallClaim claim, AppHandle& app, const std::string& request_id) {
  auto archive = ollama_archive_address();
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(fmt::format("Could not locate the app data folder: {}", data.error()));
  std::error_code ec;
  // The error_code overload reports a missing temporary folder as an error instead of throwing.
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(temp_file_failed(os_error_text(ec)));

  InstallSetup setup;
  setup.archive_url = std::move(*archive);
  setup.checksums_url = ollama_checksums_address();
  // With no page address, this gives the endpoint table's "ollama" entry or the local default.
  setup.daemon_address = ollama_base_url(std::nullopt);
  setup.temp_dir = std::move(temp);
  setup.data_dir = std::move(*data);
  return install_ollama(std::move(claim), app, request_id, setup);
}

}  // namespace velloran
