// Cancel signals of the long-running commands (`CancelState`): one boolean
// cell with a signalling side, which the command's registry keeps under the
// request id, and a watching side, which the running command keeps.
//
// The cell holds the value (false at first), a version that every set
// advances, a closed flag (the signalling side was dropped) and the watching
// side's waiters. Both sides may be used from different threads at once: a
// read never sees a half-done set, and a set or a close that happens while
// the watching side begins to wait is never missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/guarded.hpp"

namespace velloran {

namespace detail {
struct CancelCell;
}

// The signalling side. Dropping it closes the cell and wakes the waiters.
class CancelSignal {
 public:
  CancelSignal(CancelSignal&&) noexcept = default;
  CancelSignal& operator=(CancelSignal&& other) noexcept;
  ~CancelSignal();

  // Stores the value, advances the version and wakes the waiters; dropped
  // when the watching side no longer exists.
  void set(bool value);

 private:
  friend std::pair<CancelSignal, class CancelWatch> create_cancel_state();
  explicit CancelSignal(std::shared_ptr<detail::CancelCell> cell) : cell_(std::move(cell)) {}
  void close();
  std::shared_ptr<detail::CancelCell> cell_;
};

// The watching side; it remembers the version it saw last.
class CancelWatch {
 public:
  CancelWatch(CancelWatch&&) noexcept = default;
  CancelWatch& operator=(CancelWatch&& other) noexcept;
  ~CancelWatch();

  bool read() const;
  bool closed() const;

  // Completes at once when the version differs from the one seen last (which
  // it then remembers) or the cell is closed; otherwise waits for either.
  void wait_for_change();

  // Calls `notify(value, closed)` on the thread that sets or closes, at every
  // set and at closing, until the watching side is dropped; at once when a
  // change is already pending. For waits on something else (a network read)
  // that the signal must interrupt. `notify` runs under the cell's lock: it
  // must be quick and must not touch this signal.
  void on_change(std::function<void(bool value, bool closed)> notify);

 private:
  friend std::pair<CancelSignal, CancelWatch> create_cancel_state();
  explicit CancelWatch(std::shared_ptr<detail::CancelCell> cell) : cell_(std::move(cell)) {}
  void release();
  std::shared_ptr<detail::CancelCell> cell_;
  std::uint64_t seen_version_ = 0;
};

// A new signal: value false, version 0, not closed.
std::pair<CancelSignal, CancelWatch> create_cancel_state();

// A process-wide registry of running requests by id (`StreamRegistry`,
// `PullRegistry`): a map of signalling sides behind its own lock, never held
// across a wait or together with another registry's lock.
class CancelRegistry {
 public:
  // Registers a new signal under `id` and returns its watching side. An
  // earlier entry of that id is replaced and its signalling side dropped
  // without a set. None when the lock is poisoned.
  std::optional<CancelWatch> add(const std::string& id);

  // Removes the entry of `id`, whichever it is, dropping its signalling side.
  // A poisoned lock is ignored.
  void remove(const std::string& id);

  // Removes the entry of `id` and, when there was one, sets it to true and
  // drops it. An unknown id does nothing. False when the lock is poisoned.
  bool cancel(const std::string& id);

  using Entries = std::map<std::string, CancelSignal, std::less<>>;
  Guarded<Entries>& entries() { return entries_; }

 private:
  Guarded<Entries> entries_;
};

}  // namespace velloran
