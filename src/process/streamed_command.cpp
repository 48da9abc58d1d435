#include "process/streamed_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "process/child_process.hpp"
#include "process/pipe_io.hpp"
#include "util/os_error.hpp"
#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

std::string program_not_allowed(std::string_view program) {
  return fmt::format("Program '{}' is not allowed.", quoted_value(program));
}
std::string folder_missing(std::string_view cwd) {
  return fmt::format("Folder '{}' does not exist.", quoted_value(cwd));
}
std::string could_not_start(std::string_view program, std::string_view error) {
  return fmt::format("Could not start {}: {}", program, error);
}
std::string could_not_write(std::string_view error) { return fmt::format("Could not write to the process: {}", error); }
std::string could_not_wait(std::string_view error) { return fmt::format("Could not wait for the process: {}", error); }
constexpr std::string_view kCouldNotReadOutput = "Could not read process output.";
constexpr std::string_view kCouldNotReadErrors = "Could not read process errors.";

// What one read of an output pipe asks for: all that a full pipe holds, so
// that a program writing fast is drained in few reads and few wake-ups.
constexpr std::size_t kPipeReadBytes = 64 * 1024;

// Output read while standard input is being written, one buffer per stream.
using HeldOutput = std::array<std::string, 2>;

// Writes `data` to the child's standard input while taking in what it
// writes meanwhile into `held`, so that a program that writes more than its
// pipes hold before it reads its input cannot stall both sides. Returns once
// all of `data` is written, or as soon as a stream holds kHeldOutputBytes,
// with what is left to write still in `data`. A stream given as -1 is not
// read (then it only writes).
std::expected<void, std::string> feed_input(int in, std::string_view& data, std::array<int, 2> outputs,
                                            HeldOutput& held) {
  // Only our end of the pipe turns non-blocking; the child's end is its own.
  const int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(last_os_error_text());

  while (!data.empty()) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = pollfd{in, POLLOUT, 0};
    for (int fd : outputs) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (fds[0].revents != 0) {
      auto n = write_some(in, data);
      if (n) {
        data.remove_prefix(*n);
      } else if (n.error() != EAGAIN) {
        return std::unexpected(os_error_text(n.error()));
      }
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const std::size_t stream = fds[i].fd == outputs[0] ? 0 : 1;
      std::string& buffer = held[stream];
      const std::size_t old_size = buffer.size();
      buffer.resize(old_size + LineReader::kBufferSize);
      const ssize_t n = ::read(fds[i].fd, buffer.data() + old_size, LineReader::kBufferSize);
      buffer.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
      // At the end (or on an error, which its reader meets again) the stream
      // is no longer watched.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) outputs[stream] = -1;
      if (buffer.size() >= kHeldOutputBytes) return {};
    }
  }
  return {};
}

std::string exit_line(const ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  return std::to_string(-*status.signal);
}

}  // namespace

OrderedJson to_json(const ProcessOutputEvent& event) {
  OrderedJson j = OrderedJson::object();
  j["requestId"] = event.request_id;
  j["stream"] = event.stream;
  j["line"] = event.line;
  return j;
}

OrderedJson to_reply(const StreamedCommandResult& result) {
  OrderedJson j = OrderedJson::object();
  j["success"] = result.success;
  j["exitCode"] = result.exit_code ? OrderedJson(*result.exit_code) : OrderedJson(nullptr);
  return j;
}

ProcessOutputSink::ProcessOutputSink(Emitter& emitter, std::string request_id)
    : emitter_(&emitter),
      request_id_(std::move(request_id)),
      stdout_payloads_({{"requestId", request_id_}, {"stream", "stdout"}}, "line"),
      stderr_payloads_({{"requestId", request_id_}, {"stream", "stderr"}}, "line") {}

std::string process_output_payload(std::string_view request_id, std::string_view stream, std::string_view line) {
  return write_string_members({{"requestId", request_id}, {"stream", stream}, {"line", line}});
}

void ProcessOutputSink::add(EventBatch& batch, std::string_view stream, std::string_view line) const {
  (stream == "stdout" ? stdout_payloads_ : stderr_payloads_).append_utf8(batch.text(), line);
  batch.end_payload();
}

void ProcessOutputSink::send(EventBatch& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(mutex_);
  if (emitter_ != nullptr) emitter_->emit_batch(kProcessOutputEventName, batch);
  batch.clear();
}

void ProcessOutputSink::send(std::string_view stream, std::string_view line) {
  std::string payload = process_output_payload(request_id_, stream, line);
  std::lock_guard lock(mutex_);
  if (emitter_ != nullptr) emitter_->emit(kProcessOutputEventName, std::move(payload));
}

void ProcessOutputSink::close() {
  std::lock_guard lock(mutex_);
  emitter_ = nullptr;
}

void pump_process_output(std::shared_ptr<ProcessOutputSink> sink, std::string stream, UniqueFd pipe,
                         std::string already_read) {
  LineReader reader(pipe.get(), std::move(already_read), kMaxProcessLineBytes, LineReader::LongLines::split,
                    kPipeReadBytes);
  EventBatch batch;
  const std::function<void()> send_batch = [&] { sink->send(batch); };
  std::string changed;  // the line when it had to be changed
  for (;;) {
    auto line = reader.next_line_view(send_batch);
    if (!line || !*line) break;  // a read error ends this stream's events
    std::string_view text = **line;
    if (!is_valid_utf8(text)) text = changed = utf8_lossy(text);
    if (text.find('\x1b') != std::string_view::npos) text = changed = strip_ansi_codes(text);
    // The reader's pieces are bounded in the bytes read; each invalid byte
    // becomes three, so the text is bounded again as it is sent.
    while (!text.empty()) {
      const std::string_view piece = text.substr(0, floor_char_boundary(text, kMaxProcessLineBytes));
      text.remove_prefix(piece.size());
      if (trim_white_space(piece).empty()) continue;
      sink->add(batch, stream, piece);
      if (batch.full()) sink->send(batch);
    }
  }
  sink->send(batch);
}

std::string strip_ansi_codes(std::string_view line) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t esc = line.find(kEsc, i);
    out.append(line.substr(i, esc - i));
    if (esc == std::string_view::npos) break;
    i = esc + 1;
    if (i == line.size()) break;  // a lone ESC at the end
    const char kind = line[i++];
    if (kind == '[') {
      // Parameters and intermediates, up to the final character.
      while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i++]);
        if (c >= 0x40 && c <= 0x7e) break;
      }
    } else if (kind == ']') {
      while (i < line.size()) {
        if (line[i] == '\a') {
          ++i;
          break;
        }
        if (line[i] == kEsc && i + 1 < line.size() && line[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      // ESC and the one character after it, which may take several bytes.
      std::size_t pos = i - 1;
      next_code_point(line, pos);
      i = pos;
    }
  }
  return out;
}

std::expected<StartedCommand, std::string> start_streamed_command(const std::string& cwd, const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::optional<std::string>& stdin_data) {
  if (program != "npm" && program != "npx") return std::unexpected(program_not_allowed(program));
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec)) return std::unexpected(folder_missing(cwd));

  auto child = ChildProcess::start({.program = program,
                                    .args = args,
                                    .cwd = cwd,
                                    .env = {{"CI", "true"}},
                                    .stdin_mode = stdin_data ? Stdio::pipe : Stdio::null_device,
                                    .stdout_mode = Stdio::pipe,
                                    .stderr_mode = Stdio::pipe});
  if (!child) return std::unexpected(could_not_start(program, child.error()));
  return StartedCommand{std::move(*child)};
}

std::expected<StreamedCommandResult, std::string> finish_streamed_command(
    StartedCommand command, Emitter& emitter, const std::string& request_id,
    const std::optional<std::string>& stdin_data) {
  ChildProcess& child = command.child;
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  UniqueFd in = child.take_stdin();
  std::string_view input = stdin_data && in ? std::string_view(*stdin_data) : std::string_view();

  // Until the input is written, or the output held meanwhile reaches its
  // bound, nothing is sent: a failed write then sends no event.
  HeldOutput held;
  if (in) {
    auto fed = feed_input(in.get(), input, {out.get(), err.get()}, held);
    if (!fed || input.empty()) in.reset();  // the end of the child's input, whether all of it went or not
    if (!fed) {
      child.detach();  // left to run on its own; our pipe ends close here
      return std::unexpected(could_not_write(fed.error()));
    }
  }

  auto sink = std::make_shared<ProcessOutputSink>(emitter, request_id);
  std::thread out_reader;
  std::thread err_reader;
  try {
    out_reader = std::thread(pump_process_output, sink, "stdout", std::move(out), std::move(held[0]));
  } catch (...) {
    child.detach();
    return std::unexpected(std::string(kCouldNotReadOutput));
  }
  // What goes wrong from here on leaves the readers to finish on their own,
  // sending nothing more (the emitter may not outlive this call).
  auto abandon_readers = [&] {
    sink->close();
    out_reader.detach();
    if (err_reader.joinable()) err_reader.detach();
  };
  try {
    err_reader = std::thread(pump_process_output, sink, "stderr", std::move(err), std::move(held[1]));
  } catch (...) {
    abandon_readers();
    child.detach();
    return std::unexpected(std::string(kCouldNotReadErrors));
  }

  if (in) {
    // The rest of the input, while the readers send the output as it comes.
    HeldOutput none;
    auto fed = feed_input(in.get(), input, {-1, -1}, none);
    in.reset();
    if (!fed) {
      abandon_readers();
      child.detach();
      return std::unexpected(could_not_write(fed.error()));
    }
  }

  auto status = child.wait();
  if (!status) {
    abandon_readers();
    return std::unexpected(could_not_wait(status.error()));
  }
  out_reader.join();
  err_reader.join();

  sink->send("exit", exit_line(*status));
  return StreamedCommandResult{.success = status->success(), .exit_code = status->code};
}

std::expected<StreamedCommandResult, std::string> run_streamed_command(Emitter& emitter, const std::string& request_id,
                                                                       const std::string& cwd,
                                                                       const std::string& program,
                                                                       const std::vector<std::string>& args,
                                                                       const std::optional<std::string>& stdin_data) {
  auto started = start_streamed_command(cwd, program, args, stdin_data);
  if (!started) return std::unexpected(std::move(started.error()));
  return finish_streamed_command(std::move(*started), emitter, request_id, stdin_data);
}

}  // namespace velloran
