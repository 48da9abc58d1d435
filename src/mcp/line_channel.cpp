/*
 * Joins one sending thread and one receiving thread through shared state guarded by one mutex,
 * with a single condition variable woken on every change: a line queued, a line taken, or either
 * end closing. The queued byte count limits what the sender may add, and each end's open flag
 * tells the other it is gone. Both ends hold the state through a shared pointer, so it lives until
 * the last end drops.
 */
#include "mcp/line_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace velloran {
namespace detail {

struct LineChannelState {
  explicit LineChannelState(std::size_t bound) : queued_bytes_bound(bound) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  const std::size_t queued_bytes_bound;
  bool sender_open = true;
  bool receiver_open = true;
};

}  // namespace detail

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

LineSender::~LineSender() { close(); }

void LineSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_open = false;
  }
  state_->changed.notify_all();
  state_.reset();
}

bool LineSender::send(std::string line) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  // The empty-queue clause lets a line larger than the whole bound through: with a bound of 100
  // bytes and nothing queued, a 150-byte line is queued rather than waiting for good.
  state_->changed.wait(lock, [&] {
    return !state_->receiver_open || state_->lines.empty() ||
           state_->queued_bytes + line.size() <= state_->queued_bytes_bound;
  });
  if (!state_->receiver_open) return false;
  state_->queued_bytes += line.size();
  state_->lines.push_back(std::move(line));
  lock.unlock();
  state_->changed.notify_all();
  return true;
}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

LineReceiver::~LineReceiver() { close(); }

void LineReceiver::close() {
  if (!state_) return;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    // Swapped out under the lock and freed after it; with the receiver closed, a send that is
    // waiting wakes and returns false.
    dropped.swap(state_->lines);
    state_->queued_bytes = 0;
  }
  state_->changed.notify_all();
  state_.reset();
}

LineReceiver::Received LineReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return {Status::closed, {}};
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->changed.wait_until(lock, deadline,
                                                [&] { return !state_->lines.empty() || !state_->sender_open; });
  // Queued lines are handed out even after the sender has closed or the deadline has passed, so
  // nothing sent is lost.
  if (!state_->lines.empty()) {
    Received r{Status::line, std::move(state_->lines.front())};
    state_->lines.pop_front();
    state_->queued_bytes -= r.line.size();
    lock.unlock();
    state_->changed.notify_all();
    return r;
  }
  // Only an empty queue gets here: a false wait means the deadline passed with the sender still
  // open.
  if (!ready) return {Status::timed_out, {}};
  return {Status::closed, {}};
}

std::pair<LineSender, LineReceiver> make_line_channel(std::size_t queued_bytes_bound) {
  auto state = std::make_shared<detail::LineChannelState>(queued_bytes_bound);
  return {LineSender(state), LineReceiver(state)};
}

}  // namespace velloran
