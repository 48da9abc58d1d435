// The streamed process runner: runs npm or npx in a folder and sends their
// output to the page line by line as "process-output-event" events.
//
// The two tools are the bare names "npm" and "npx", found on PATH. A process
// ended by a signal has no exit code: its reply has `exitCode` null and its
// "exit" event carries the signal number negated ("-9" for SIGKILL), which no
// exit code (0 to 255) can be taken for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.hpp"
#include "process/child_process.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace velloran {

inline constexpr std::string_view kProcessOutputEventName = "process-output-event";

// The longest output line sent as one event. A longer one (a program that
// writes without line feeds) goes out in pieces of at most this size as
// sent (invalid bytes already U+FFFD), in order, each its own event: nothing
// is lost and the reader's memory stays bounded. A piece never cuts a UTF-8
// character in two.
inline constexpr std::size_t kMaxProcessLineBytes = 4 * 1024 * 1024;

// The payload of a "process-output-event".
struct ProcessOutputEvent {
  std::string request_id;
  std::string stream;  // "stdout", "stderr" or "exit"
  std::string line;    // an output line, or for "exit" the exit code in decimal
};
OrderedJson to_json(const ProcessOutputEvent& event);
// The same event's compact text, written directly (what the sink sends).
std::string process_output_payload(std::string_view request_id, std::string_view stream, std::string_view line);

struct StreamedCommandResult {
  bool success = false;
  std::optional<std::int32_t> exit_code;  // none when a signal ended the process
};
OrderedJson to_reply(const StreamedCommandResult& result);

// Output that comes while standard input is written is held back, at most
// this much of each stream, so that a write that fails sends no event. Past
// that the held lines go out and the rest follows as it comes, so memory
// stays bounded whatever the program prints before it reads its input; a
// write that fails after that has sent those lines.
inline constexpr std::size_t kHeldOutputBytes = 1024 * 1024;

// A run that has started: the process with its pipes, before any event.
struct StartedCommand {
  ChildProcess child;
};

// The start of a run, all of it that reads shared state (the folder, the
// tools on PATH): checks `program` ("npm" or "npx") and `cwd`, then starts
// the program, found on PATH as an absolute path, with `args` in `cwd`,
// CI=true over the back end's environment, and a pipe for standard input
// when `stdin_data` is given (else the null device). Fails with the
// command's messages and sends no event.
std::expected<StartedCommand, std::string> start_streamed_command(const std::string& cwd, const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::optional<std::string>& stdin_data);

// The rest of a run: writes `stdin_data` (what the start was given) as the
// whole standard input while the output is taken in, sends one event per
// non-blank output line and then one "exit" event, and replies once both
// output streams have ended (a grandchild that holds them open holds the
// reply too). A write that fails leaves the process to run on its own and
// sends nothing more (nothing at all unless more than kHeldOutputBytes came
// on a stream before). A non-zero exit is a reply, not a failure.
std::expected<StreamedCommandResult, std::string> finish_streamed_command(StartedCommand command, Emitter& emitter,
                                                                          const std::string& request_id,
                                                                          const std::optional<std::string>& stdin_data);

// Both halves, one after the other.
std::expected<StreamedCommandResult, std::string> run_streamed_command(Emitter& emitter, const std::string& request_id,
                                                                       const std::string& cwd,
                                                                       const std::string& program,
                                                                       const std::vector<std::string>& args,
                                                                       const std::optional<std::string>& stdin_data);

// Where the reader threads of one run send their lines. It outlives the run
// when the run gives up its readers; from `close` on, lines are dropped.
class ProcessOutputSink {
 public:
  ProcessOutputSink(Emitter& emitter, std::string request_id);
  // Adds the event of one line of "stdout" or "stderr", valid UTF-8, to
  // `batch`, a reader's own.
  void add(EventBatch& batch, std::string_view stream, std::string_view line) const;
  // Sends the events of `batch` in order, or drops them once closed; the
  // batch is left empty.
  void send(EventBatch& batch);
  // Sends one event at once (the run's "exit" line).
  void send(std::string_view stream, std::string_view line);
  void close();

 private:
  std::mutex mutex_;
  Emitter* emitter_;  // null once closed
  std::string request_id_;
  // The payloads of the two output streams, written from the text before
  // the line.
  JsonStringMembersWithLast stdout_payloads_;
  JsonStringMembersWithLast stderr_payloads_;
};

// The body of one reader thread: reads `pipe` (after `already_read`, output
// taken from it before) to its end and sends each line that is not blank
// once its terminal escape sequences are gone. A line that is not valid UTF-8
// is sent with U+FFFD in place of each invalid sequence, and reading goes on.
// The lines of one read go together, before the reader waits again.
void pump_process_output(std::shared_ptr<ProcessOutputSink> sink, std::string stream, UniqueFd pipe,
                         std::string already_read = {});

// Removes the terminal escape sequences from one line: control sequences
// (ESC "[" up to a final character "@" to "~"), operating-system commands
// (ESC "]" up to BEL or ESC "\"), and any other ESC with the character after
// it. An unterminated sequence runs to the end of the line.
std::string strip_ansi_codes(std::string_view line);

}  // namespace velloran
