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
#include <vector>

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

  // Whether `watch` is the watching side of this signal.
  bool pairs_with(const class CancelWatch& watch) const;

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
  friend class CancelSignal;
  explicit CancelWatch(std::shared_ptr<detail::CancelCell> cell) : cell_(std::move(cell)) {}
  void release();
  std::shared_ptr<detail::CancelCell> cell_;
  std::uint64_t seen_version_ = 0;
};

// A new signal: value false, version 0, not closed.
std::pair<CancelSignal, CancelWatch> create_cancel_state();

class CancelRegistry;

// A request's entry in its registry, from the call's arrival to the end of
// its command: holds the watching side of the entry's signal, and when
// dropped removes the entry if it is still this request's own (an entry
// that a newer request of the same id has replaced stays, so that the newer
// one can still be cancelled).
class CancelRegistration {
 public:
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();

  // The watching side; null when the registry's lock was poisoned, so that
  // nothing was registered.
  CancelWatch* watch() { return watch_ ? &*watch_ : nullptr; }

  // A pending registration (CancelRegistry::enrol_pending) takes the place
  // of the earlier entries of its id for good: the request goes ahead. Does
  // nothing for one that has taken it already.
  void confirm();

 private:
  friend class CancelRegistry;
  CancelRegistration(CancelRegistry* registry, std::string id, std::optional<CancelWatch> watch)
      : registry_(registry), id_(std::move(id)), watch_(std::move(watch)) {}
  void release();
  CancelRegistry* registry_ = nullptr;
  std::string id_;
  std::optional<CancelWatch> watch_;
};

// A process-wide registry of running requests by id (`StreamRegistry`,
// `PullRegistry`): a map of signalling sides behind its own lock, never held
// across a wait or together with another registry's lock.
//
// Under one id stand the signal of the request that runs and, after it, those
// of newer requests still pending: a request that registers when its call
// arrives but may yet fail before it goes out (a stream whose provider or key
// is refused) keeps the earlier entry until it goes ahead, and leaves it as
// it was when it fails, so that its failure never takes another request's
// cancel. A cancel meanwhile reaches them all.
class CancelRegistry {
 public:
  // Registers a new signal under `id` and returns its watching side. An
  // earlier entry of that id is replaced and its signalling side dropped
  // without a set. None when the lock is poisoned.
  std::optional<CancelWatch> add(const std::string& id);

  // `add`, held as a registration that removes its own entry when dropped.
  // Taken when the request's call arrives (an arrival step of the command
  // layer), so that a cancel sent after the call always finds it.
  CancelRegistration enrol(const std::string& id);

  // The same, pending: the earlier entries of `id` stay (a cancel reaches
  // them and this one) until the registration is confirmed, when they are
  // dropped; dropped unconfirmed, it removes only its own.
  CancelRegistration enrol_pending(const std::string& id);

  // Removes the entry of `id`, whichever it is, dropping its signalling side.
  // A poisoned lock is ignored.
  void remove(const std::string& id);

  // Removes the entry of `id` only while it is the one that `watch` watches.
  // A poisoned lock is ignored.
  void remove_own(const std::string& id, const CancelWatch& watch);

  // Removes the entry of `id` and, when there was one, sets it to true and
  // drops it. An unknown id does nothing. False when the lock is poisoned.
  bool cancel(const std::string& id);

  // The signals under each id, the one that runs first, pending ones after it.
  using Entries = std::map<std::string, std::vector<CancelSignal>, std::less<>>;
  Guarded<Entries>& entries() { return entries_; }

 private:
  friend class CancelRegistration;
  // Drops the signals that stand before the one `watch` watches.
  void confirm(const std::string& id, const CancelWatch& watch);

  Guarded<Entries> entries_;
};

}  // namespace velloran
