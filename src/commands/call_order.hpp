// The order of the calls. Each call of the program's own commands is one or
// two steps, each marked with what it touches (commands/touches.hpp). A step
// starts once every unfinished step of the calls that arrived before it, and
// that it conflicts with, has ended; the steps of one call run one after the
// other. So every call sees what the conflicting calls before it did, and
// a call that conflicts with none of the calls under way starts at once,
// whatever they wait for.
//
// The order keeps one queue per kind of shared state, of the unfinished
// steps that touch it in arrival order, so that posting a call and ending a
// step look only at the queues of what they touch: their cost does not grow
// with the calls that wait. Steps that only read one state run side by
// side, but at most `kMaxStepsPerState` at a time for each state: a store
// that does one thing at a time anyway (a keyring behind a stalled write)
// holds that many threads, and the calls behind them wait as data.
//
// Steps run on the task pool, never on the thread that posts them (the GTK
// loop, the driver's reader), except a step marked as one that cannot wait
// (handing a task to the pool), which runs there when it is free to start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "commands/touches.hpp"

namespace velloran {

struct CallStep {
  Touches touches;
  // Returns false when the call ends with this step (it answered already).
  std::move_only_function<bool()> run;
  // It cannot wait on anything, so it may run on the posting thread.
  bool never_waits = false;
};

class CallOrder {
 public:
  static constexpr std::size_t kMaxStepsPerState = 16;

  // The process-wide order. It lives until the process ends.
  static CallOrder& shared();

  // Queues one call in arrival order; never blocks the caller. A step that
  // throws ends its call.
  void post(CallStep first);
  void post(CallStep first, CallStep second);

  // An order of its own (tests), with at most `max_per_state` steps running
  // at a time that touch any one state.
  explicit CallOrder(std::size_t max_per_state = kMaxStepsPerState);
  ~CallOrder();
  CallOrder(const CallOrder&) = delete;
  CallOrder& operator=(const CallOrder&) = delete;

 private:
  struct State;
  // Shared with the workers that run its steps, which may outlive it.
  std::shared_ptr<State> state_;
};

}  // namespace velloran
