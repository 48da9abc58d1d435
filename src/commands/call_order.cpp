#include "commands/call_order.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <vector>

#include "util/task_pool.hpp"

namespace velloran {

struct CallOrder::State {
  struct Call {
    std::array<CallStep, 2> steps;
    std::uint8_t count = 1;
    std::uint8_t next = 0;  // the step that runs or waits
    bool running = false;
    std::list<Call>::iterator self;  // its place among the calls
    CallStep& current() { return steps[next]; }
  };
  static constexpr std::size_t kBits = 16;

  std::mutex mutex;
  std::list<Call> calls;  // the unfinished ones, in arrival order
  // How many unfinished steps read, and write, each kind of shared state.
  std::array<std::uint32_t, kBits> readers{};
  std::array<std::uint32_t, kBits> writers{};

  void count(Touches t, bool add) {
    for (std::size_t b = 0; b < kBits; ++b) {
      if ((t.reads >> b) & 1U) add ? ++readers[b] : --readers[b];
      if ((t.writes >> b) & 1U) add ? ++writers[b] : --writers[b];
    }
  }

  // What the unfinished steps touch, all together.
  Touches under_way() const {
    Touches all;
    for (std::size_t b = 0; b < kBits; ++b) {
      if (readers[b] != 0) all.reads |= static_cast<std::uint16_t>(1U << b);
      if (writers[b] != 0) all.writes |= static_cast<std::uint16_t>(1U << b);
    }
    return all;
  }

  // With the lock held: marks as running, and lists, every call whose
  // waiting step conflicts with no unfinished step of the calls before it.
  void take_ready(std::vector<Call*>& ready) {
    Touches ahead;
    for (Call& c : calls) {
      if (!c.running && !c.current().touches.conflicts_with(ahead)) {
        c.running = true;
        ready.push_back(&c);
      }
      for (std::size_t i = c.next; i < c.count; ++i) ahead = ahead + c.steps[i].touches;
    }
  }

  void post(Call call) {
    Call* started = nullptr;
    {
      std::lock_guard lock(mutex);
      const bool free = !call.steps[0].touches.conflicts_with(under_way());
      for (std::size_t i = 0; i < call.count; ++i) count(call.steps[i].touches, true);
      Call& queued = calls.emplace_back(std::move(call));
      queued.self = std::prev(calls.end());
      if (free) {
        queued.running = true;
        started = &queued;
      }
    }
    if (started == nullptr) return;
    if (started->current().never_waits) {
      run(started, true);
    } else {
      spawn(started);
    }
  }

  void spawn(Call* c) {
    TaskPool::shared().spawn([this, c] { run(c, false); });
  }

  // Runs the call's step, then whatever its end lets start: one of those
  // here (on the posting thread, only a step that never waits), the others
  // on the pool.
  void run(Call* c, bool on_poster) {
    while (c != nullptr) {
      bool go_on = false;
      try {
        go_on = c->current().run();
      } catch (...) {
        // A step answers its own call; one that breaks down ends it.
      }
      const Touches done = c->current().touches;
      c->current().run = nullptr;  // release what the step holds, outside the lock
      std::list<Call> ended;
      std::vector<Call*> ready;
      {
        std::lock_guard lock(mutex);
        count(done, false);
        if (go_on && c->next + 1 < c->count) {
          ++c->next;
          c->running = false;
        } else {
          for (std::size_t i = c->next + 1; i < c->count; ++i) count(c->steps[i].touches, false);
          ended.splice(ended.begin(), calls, c->self);
        }
        take_ready(ready);
      }
      ended.clear();  // a skipped step's hold, released outside the lock
      c = nullptr;
      for (Call* r : ready) {
        if (c == nullptr && (!on_poster || r->current().never_waits)) {
          c = r;
        } else {
          spawn(r);
        }
      }
    }
  }
};

// The state is never freed: workers may still use it while the process
// exits.
CallOrder::CallOrder() : state_(new State) {}

CallOrder& CallOrder::shared() {
  static CallOrder* order = new CallOrder;
  return *order;
}

void CallOrder::post(CallStep first) {
  State::Call call;
  call.steps[0] = std::move(first);
  state_->post(std::move(call));
}

void CallOrder::post(CallStep first, CallStep second) {
  State::Call call;
  call.steps[0] = std::move(first);
  call.steps[1] = std::move(second);
  call.count = 2;
  state_->post(std::move(call));
}

}  // namespace velloran
