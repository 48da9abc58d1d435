#include "commands/call_order.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "util/task_pool.hpp"

namespace velloran {
namespace {

constexpr std::size_t kKinds = 16;  // the bits of Touches

}  // namespace

struct CallOrder::State : std::enable_shared_from_this<State> {
  struct Call;

  // One step's place in the queue of one kind of state.
  struct Entry {
    Call* call = nullptr;
    std::uint8_t step = 0;
    std::uint8_t kind = 0;
    bool writes = false;
    bool admitted = false;  // no earlier step of another call holds it back here
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  struct Step {
    CallStep body;
    std::uint8_t first_entry = 0;
    std::uint8_t entries = 0;
    std::uint8_t held_back = 0;  // queues in which it is not admitted yet
  };

  struct Call {
    std::array<Step, 2> steps;
    std::uint8_t count = 1;
    std::uint8_t next = 0;       // the step that runs or waits
    bool linked = false;         // all its entries are in their queues
    bool running = false;        // its step runs, or is about to
    std::vector<Entry> entries;  // every step's, in step order; never moved once linked
    Step& current() { return steps[next]; }
  };

  // The unfinished steps that touch one kind of state, in arrival order.
  // A step that writes it is admitted when it is the first; one that reads
  // it, when no step that writes it comes before.
  struct Queue {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    Entry* first_write = nullptr;
    std::size_t running = 0;      // steps under way that touch it
    std::deque<Call*> throttled;  // admitted steps waiting for one of those to end
  };

  explicit State(std::size_t max_per_state) : max_running(max_per_state == 0 ? 1 : max_per_state) {}

  const std::size_t max_running;
  std::mutex mutex;
  std::array<Queue, kKinds> queues;

  // ---- with the lock held ----------------------------------------------------

  void admit(Entry& e, std::vector<Call*>& ready) {
    if (e.admitted) return;
    e.admitted = true;
    Call& c = *e.call;
    Step& s = c.steps[e.step];
    if (--s.held_back == 0 && c.linked && c.next == e.step && !c.running) try_start(c, ready);
  }

  void append(Entry& e, std::vector<Call*>& ready) {
    Queue& q = queues[e.kind];
    e.prev = q.tail;
    (q.tail != nullptr ? q.tail->next : q.head) = &e;
    q.tail = &e;
    if (e.writes) {
      if (q.first_write == nullptr) q.first_write = &e;
      if (q.head == &e) admit(e, ready);
    } else if (q.first_write == nullptr) {
      admit(e, ready);
    }
  }

  void remove(Entry& e, std::vector<Call*>& ready) {
    Queue& q = queues[e.kind];
    if (&e == q.first_write) {
      // The reads behind it, up to the next write, are free of writes now.
      Entry* x = e.next;
      for (; x != nullptr && !x->writes; x = x->next) admit(*x, ready);
      q.first_write = x;
    }
    (e.prev != nullptr ? e.prev->next : q.head) = e.next;
    (e.next != nullptr ? e.next->prev : q.tail) = e.prev;
    e.prev = e.next = nullptr;
    if (q.head != nullptr && q.head->writes) admit(*q.head, ready);
  }

  // The call's current step is admitted everywhere: it starts now unless
  // a state it touches has as many steps under way as it may; then it waits
  // behind those, first in line for the next free place.
  void try_start(Call& c, std::vector<Call*>& ready) {
    const Step& s = c.current();
    for (std::uint8_t i = 0; i < s.entries; ++i) {
      Queue& q = queues[c.entries[s.first_entry + i].kind];
      if (q.running >= max_running) {
        q.throttled.push_back(&c);
        return;
      }
    }
    for (std::uint8_t i = 0; i < s.entries; ++i) ++queues[c.entries[s.first_entry + i].kind].running;
    c.running = true;
    ready.push_back(&c);
  }

  // The step has ended: it leaves its queues, and so does every later step
  // of a call that ends here.
  void end_step(Call& c, bool call_ends, std::vector<Call*>& ready) {
    const Step& s = c.current();
    std::uint16_t freed = 0;
    for (std::uint8_t i = 0; i < s.entries; ++i) {
      Entry& e = c.entries[s.first_entry + i];
      --queues[e.kind].running;
      freed |= static_cast<std::uint16_t>(1U << e.kind);
      remove(e, ready);
    }
    if (call_ends) {
      for (std::size_t i = s.first_entry + s.entries; i < c.entries.size(); ++i) remove(c.entries[i], ready);
    }
    for (; freed != 0; freed &= static_cast<std::uint16_t>(freed - 1)) {
      Queue& q = queues[std::countr_zero(freed)];
      while (q.running < max_running && !q.throttled.empty()) {
        Call* waiting = q.throttled.front();
        q.throttled.pop_front();
        try_start(*waiting, ready);
      }
    }
    if (call_ends) return;
    ++c.next;
    c.running = false;
    if (c.current().held_back == 0) try_start(c, ready);
  }

  // ---- without the lock ------------------------------------------------------

  void post(std::unique_ptr<Call> owned) {
    Call* call = owned.release();
    std::size_t total = 0;
    for (std::uint8_t i = 0; i < call->count; ++i)
      total += std::popcount(static_cast<unsigned>(call->steps[i].body.touches.reads |
                                                   call->steps[i].body.touches.writes));
    call->entries.reserve(total);
    for (std::uint8_t i = 0; i < call->count; ++i) {
      Step& s = call->steps[i];
      s.first_entry = static_cast<std::uint8_t>(call->entries.size());
      const Touches t = s.body.touches;
      for (std::size_t k = 0; k < kKinds; ++k) {
        const bool w = ((t.writes >> k) & 1U) != 0;
        if (!w && ((t.reads >> k) & 1U) == 0) continue;
        call->entries.push_back(Entry{call, i, static_cast<std::uint8_t>(k), w});
      }
      s.entries = static_cast<std::uint8_t>(call->entries.size() - s.first_entry);
      s.held_back = s.entries;
    }
    std::vector<Call*> ready;
    {
      std::lock_guard lock(mutex);
      for (Entry& e : call->entries) append(e, ready);
      call->linked = true;
      if (call->current().held_back == 0) try_start(*call, ready);
    }
    if (ready.empty()) return;
    if (call->current().body.never_waits) {
      run(call, true);
    } else {
      spawn(call);
    }
  }

  void spawn(Call* c) {
    TaskPool::shared().spawn([self = shared_from_this(), c] { self->run(c, false); });
  }

  // Runs the call's step, then whatever its end lets start: one of those
  // here (on the posting thread, only a step that never waits), the others
  // on the pool.
  void run(Call* c, bool on_poster) {
    while (c != nullptr) {
      bool go_on = false;
      try {
        go_on = c->current().body.run();
      } catch (...) {
        // A step answers its own call; one that breaks down ends it.
      }
      c->current().body.run = nullptr;  // release what the step holds, outside the lock
      const bool call_ends = !go_on || c->next + 1 >= c->count;
      std::vector<Call*> ready;
      {
        std::lock_guard lock(mutex);
        end_step(*c, call_ends, ready);
      }
      if (call_ends) delete c;  // a skipped step's hold, released outside the lock
      c = nullptr;
      for (Call* r : ready) {
        if (c == nullptr && (!on_poster || r->current().body.never_waits)) {
          c = r;
        } else {
          spawn(r);
        }
      }
    }
  }
};

// The shared order is never freed: workers may still use it while the
// process exits.
CallOrder::CallOrder(std::size_t max_per_state) : state_(std::make_shared<State>(max_per_state)) {}

CallOrder::~CallOrder() = default;

CallOrder& CallOrder::shared() {
  static CallOrder* order = new CallOrder;
  return *order;
}

void CallOrder::post(CallStep first) {
  auto call = std::make_unique<State::Call>();
  call->steps[0].body = std::move(first);
  state_->post(std::move(call));
}

void CallOrder::post(CallStep first, CallStep second) {
  auto call = std::make_unique<State::Call>();
  call->steps[0].body = std::move(first);
  call->steps[1].body = std::move(second);
  call->count = 2;
  state_->post(std::move(call));
}

}  // namespace velloran
