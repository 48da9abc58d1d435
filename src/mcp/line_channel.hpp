// An unbounded channel of text lines from one sending thread to one
// receiver, with a receive time-out. Either end notices when the other is
// gone: the receiver once the queued lines are taken, the sender at its next
// send.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace velloran {

namespace detail {
struct LineChannelState;
}

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineChannelState> state) : state_(std::move(state)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&&) noexcept;
  ~LineSender();

  // False when the receiver is gone. While the lines that nobody has taken
  // yet exceed the channel's memory bound, waits for the receiver to take
  // some (or to go): a flood of output then stalls the writer rather than
  // exhausting memory.
  bool send(std::string line);

 private:
  void close();
  std::shared_ptr<detail::LineChannelState> state_;
};

class LineReceiver {
 public:
  enum class Status { line, timed_out, closed };
  struct Received {
    Status status;
    std::string line;
  };

  explicit LineReceiver(std::shared_ptr<detail::LineChannelState> state) : state_(std::move(state)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept;
  ~LineReceiver();

  // The next line; `closed` once the sender is gone and nothing is queued.
  Received receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  void close();
  std::shared_ptr<detail::LineChannelState> state_;
};

// Lines queued beyond this many bytes make the sender wait.
inline constexpr std::size_t kLineChannelQueuedBytes = std::size_t{256} << 20;

std::pair<LineSender, LineReceiver> make_line_channel(std::size_t queued_bytes_bound = kLineChannelQueuedBytes);

}  // namespace velloran
