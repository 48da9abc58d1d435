/*
 * A CancelSignal and a CancelWatch share one mutex-guarded CancelCell through a shared_ptr, so
 * either side may be dropped first. `set` and `close` change the cell under its lock, then wake
 * both the condition variable and the optional `notify` callback. The watch notices a change by
 * comparing the version it saw last with the cell's. CancelRegistry keeps signals per id in a
 * Guarded map, and a registration finds its own entry by the signal that pairs with its watch.
 * Destroying a signal closes its cell, so each erase from the map also wakes that signal's
 * watcher.
 */
#include "llm/cancel_state.hpp"

#include <algorithm>

namespace velloran {

namespace detail {
struct CancelCell {
  std::mutex mutex;
  std::condition_variable waiters;
  std::function<void(bool, bool)> notify;  // the watching side's other wait, if any
  bool value = false;
  std::uint64_t version = 0;
  bool closed = false;
  // Cleared by the watch's `release`; `set` then does nothing, while closing still marks the cell
  // closed.
  bool watched = true;  // the watching side still exists

  // Called only with `mutex` held, so `notify` sees the value and closed flag of this very change.
  void wake() {
    waiters.notify_all();
    if (notify) notify(value, closed);
  }
};
}  // namespace detail

std::pair<CancelSignal, CancelWatch> create_cancel_state() {
  auto cell = std::make_shared<detail::CancelCell>();
  return {CancelSignal(cell), CancelWatch(cell)};
}

// ---- signalling side ----------------------------------------------------------

CancelSignal& CancelSignal::operator=(CancelSignal&& other) noexcept {
  if (this != &other) {
    // The old cell is closed first, so its watcher sees closed instead of waiting on a signal that
    // is gone.
    close();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

CancelSignal::~CancelSignal() { close(); }

void CancelSignal::set(bool value) {
  if (!cell_) return;
  std::lock_guard lock(cell_->mutex);
  if (!cell_->watched) return;
  cell_->value = value;
  // The version counts sets, not values: setting true twice still advances it, so
  // `wait_for_change` completes each time.
  ++cell_->version;
  cell_->wake();
}

bool CancelSignal::pairs_with(const CancelWatch& watch) const { return cell_ != nullptr && cell_ == watch.cell_; }

void CancelSignal::close() {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->closed = true;
    cell_->wake();
  }
  // Only this side's hold is dropped; the cell lives on while the watch holds it.
  cell_.reset();
}

// ---- watching side ------------------------------------------------------------

CancelWatch& CancelWatch::operator=(CancelWatch&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
    // Copied along with the cell, so the moved-to watch does not report an old change again.
    seen_version_ = other.seen_version_;
  }
  return *this;
}

CancelWatch::~CancelWatch() { release(); }

void CancelWatch::release() {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->watched = false;
    // Cleared under the lock, so a set after release cannot call into a callback of a watch that
    // is gone.
    cell_->notify = nullptr;
  }
  cell_.reset();
}

bool CancelWatch::read() const {
  // `cell_` is not checked here or in `closed`, `wait_for_change` and `on_change`, so none may be
  // called on a moved-from watch.
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

bool CancelWatch::closed() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->closed;
}

void CancelWatch::wait_for_change() {
  std::unique_lock lock(cell_->mutex);
  // The predicate is tested under the lock before sleeping, so a set made before the wait began is
  // not missed.
  cell_->waiters.wait(lock, [&] { return cell_->version != seen_version_ || cell_->closed; });
  seen_version_ = cell_->version;
}

void CancelWatch::on_change(std::function<void(bool value, bool closed)> notify) {
  std::lock_guard lock(cell_->mutex);
  cell_->notify = std::move(notify);
  // Fires at once for a pending change but leaves `seen_version_`, so a later `wait_for_change`
  // still completes for that same change.
  if (cell_->notify && (cell_->version != seen_version_ || cell_->closed)) cell_->notify(cell_->value, cell_->closed);
}

// ---- registry -----------------------------------------------------------------

namespace {

std::vector<CancelSignal>::iterator find_own(std::vector<CancelSignal>& signals, const CancelWatch& watch) {
  // Pairing is by cell identity, so each watch matches exactly the signal created with it.
  return std::ranges::find_if(signals, [&](const CancelSignal& s) { return s.pairs_with(watch); });
}

}  // namespace

std::optional<CancelWatch> CancelRegistry::add(const std::string& id) {
  auto [signal, watch] = create_cancel_state();
  // The replaced entry's signalling sides are dropped here, under the lock.
  const bool ok = entries_.with([&](Entries& e) {
    std::vector<CancelSignal> own;
    own.push_back(std::move(signal));
    e.insert_or_assign(id, std::move(own));
  });
  // `with` returns false on a poisoned lock; the new signal has then been dropped and the watch is
  // discarded.
  if (!ok) return std::nullopt;
  return std::move(watch);
}

CancelRegistration CancelRegistry::enrol(const std::string& id) { return CancelRegistration(this, id, add(id)); }

CancelRegistration CancelRegistry::enrol_pending(const std::string& id) {
  auto [signal, watch] = create_cancel_state();
  // `e[id]` creates an empty vector for a new id; the pending signal goes to the back, after the
  // running one.
  const bool ok = entries_.with([&](Entries& e) { e[id].push_back(std::move(signal)); });
  if (!ok) return CancelRegistration(this, id, std::nullopt);
  return CancelRegistration(this, id, std::move(watch));
}

void CancelRegistry::confirm(const std::string& id, const CancelWatch& watch) {
  entries_.with([&](Entries& e) {
    const auto it = e.find(id);
    if (it == e.end()) return;
    std::vector<CancelSignal>& signals = it->second;
    const auto own = find_own(signals, watch);
    // Leaves this registration's signal at the front; when it is already gone (cancelled or
    // removed), nothing changes.
    if (own != signals.end()) signals.erase(signals.begin(), own);  // dropped under the lock
  });
}

void CancelRegistry::remove_own(const std::string& id, const CancelWatch& watch) {
  entries_.with([&](Entries& e) {
    const auto it = e.find(id);
    if (it == e.end()) return;
    std::vector<CancelSignal>& signals = it->second;
    if (const auto own = find_own(signals, watch); own != signals.end()) signals.erase(own);
    // An id with no signals left is erased, so the map keeps no empty keys.
    if (signals.empty()) e.erase(it);
  });
}

void CancelRegistry::remove(const std::string& id) {
  entries_.with([&](Entries& e) { e.erase(id); });
}

bool CancelRegistry::cancel(const std::string& id) {
  return entries_.with([&](Entries& e) {
    // Extracted first, so each watcher sees `set(true)` and then closed when the node is
    // destroyed; `with` supplies the returned bool.
    auto node = e.extract(id);
    if (node.empty()) return;
    for (CancelSignal& s : node.mapped()) s.set(true);
    // Dropped when `node` goes, still under the lock.
  });
}

// ---- registration -------------------------------------------------------------

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), watch_(std::move(other.watch_)) {
  // A moved-from optional stays engaged, so it is reset to keep `other`'s destructor from calling
  // `remove_own`.
  other.watch_.reset();
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::move(other.id_);
    watch_ = std::move(other.watch_);
    other.watch_.reset();
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::confirm() {
  if (registry_ != nullptr && watch_) registry_->confirm(id_, *watch_);
}

void CancelRegistration::release() {
  if (registry_ != nullptr && watch_) registry_->remove_own(id_, *watch_);
  // Cleared so that a second `release` (from the destructor after a move-assign) does nothing.
  registry_ = nullptr;
  watch_.reset();
}

}  // namespace velloran
