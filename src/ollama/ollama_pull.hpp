// `ollama_pull` asks an Ollama server to download a model and reports its
// progress as "ollama-event" events; `ollama_cancel_pull` stops a running
// pull. A pull that got under way ends with exactly one "done" or "error".
//
// The pull is two steps: `register_pull` puts a fresh cancel signal into
// `PullRegistry` when the call arrives (the command's arrival step, in order
// with the calls around it, so a cancel sent after it always finds it), and
// `run_pull` takes that registration, sends the request and reads the answer. A cancel ends the pull at
// once with the progress "Cancelled." and "done", whether the request still
// waits for its answer, the server is silent, or pieces keep coming.
//
// Registering an id that is already there replaces the entry: the earlier
// pull can no longer be cancelled. A pull's end removes its entry only while
// it is still its own, so a newer pull of the id stays cancellable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.hpp"
#include "commands/reply.hpp"
#include "llm/cancel_state.hpp"

namespace velloran {

// The process-wide `PullRegistry`.
CancelRegistry& pull_registry();

// Adds a fresh signal under `request_id`, held by the returned registration
// (which watches nothing when the registry's lock is poisoned).
CancelRegistration register_pull(const std::string& request_id);

struct PullBounds {
  // How long the server may send nothing (while connecting, before its
  // answer, between two pieces) before the pull ends with "error".
  std::chrono::milliseconds silence{std::chrono::minutes(10)};
  // The longest progress line read; longer ones are skipped.
  std::size_t max_line = 64 * 1024;
};

// The pull from sending the request on: events, then the registration goes.
// Returns nothing after "done", or the failure message after "error"; "Pull
// registry poisoned." with no event when nothing was registered.
std::expected<Unit, std::string> run_pull(Emitter& emitter, const std::string& request_id, const std::string& model,
                                          const std::string& base, CancelRegistration registration,
                                          const PullBounds& bounds = {});

// The command, registered on arrival, with the page's base address or the
// default.
std::expected<Unit, std::string> ollama_pull(CancelRegistration registration, AppHandle& app,
                                             const std::string& request_id, const std::string& model,
                                             const std::optional<std::string>& base_url);

std::expected<Unit, std::string> ollama_cancel_pull(const std::string& request_id);

// One line of the server's answer.
struct PullProgress {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
};

// None when the line is not a progress object (empty, not JSON, a member of
// the wrong type, a negative or fractional number, a repeated member).
std::optional<PullProgress> parse_pull_progress(std::string_view line);
// "status" alone, or "status N%" when both numbers are there and total > 0.
std::string pull_progress_text(const PullProgress& progress);

}  // namespace velloran
