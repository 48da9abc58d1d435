// The server that an install started. Its identity is kept in the data
// folder ("ollama-serve.pid"), so that a later install, in this process or
// in a later run, knows it: the swap replaces the files it runs from, and it
// holds the daemon's port, so it is ended first. A server that no install of
// ours started is never touched: when one holds the port, the install fails
// before anything is replaced.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "process/child_process.hpp"

namespace velloran {

inline constexpr std::string_view kServeRecord = "ollama-serve.pid";

// How long a server that is ended may take: to stop after SIGTERM, then
// after SIGKILL.
inline constexpr std::chrono::milliseconds kServerStopGrace{10'000};
inline constexpr std::chrono::milliseconds kServerKillWait{5'000};

// Records the started server as the data folder's. A record that cannot be
// written is left out: a later install then finds the port held.
void record_server(const std::filesystem::path& data_dir, const ChildProcess& server);

// The record is read only when it is a private file of ours (never through
// a link, never waiting on a pipe); the errors below name it and say why it
// was refused, or give the system's text.

// Ends the recorded server if it still runs, and drops the record.
std::expected<void, std::string> end_recorded_server(const std::filesystem::path& data_dir);

// Whether the recorded server still runs.
std::expected<bool, std::string> recorded_server_runs(const std::filesystem::path& data_dir);

// Ends a server this install started and has not given up (its daemon never
// answered), with its helpers, and drops its record.
void end_started_server(const std::filesystem::path& data_dir, ChildProcess& server);

}  // namespace velloran
