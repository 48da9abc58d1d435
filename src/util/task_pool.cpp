#include "util/task_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velloran {

namespace {
constexpr std::size_t kCoreThreads = 4;
constexpr auto kIdleExit = std::chrono::seconds(30);
}  // namespace

struct TaskPool::State {
  // An idle worker, waiting to be handed the next task.
  struct Idle {
    std::condition_variable wake;
    bool called = false;
  };

  mutable std::mutex mutex;
  std::deque<Task> queue;
  std::size_t threads = 0;
  // The most recently idle last: a task goes to the worker that ran last,
  // whose processor is the likeliest to be awake and whose memory is warm.
  std::vector<Idle*> idle;

  void work() {
    Idle self;
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        idle.push_back(&self);
        if (!self.wake.wait_for(lock, kIdleExit, [&] { return self.called; })) {
          std::erase(idle, &self);
          if (threads > kCoreThreads) break;
          continue;
        }
        self.called = false;          // whoever called took it off the idle list
        if (queue.empty()) continue;  // a busy worker took the task first
      }
      Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
    }
    --threads;
  }
};

// The state is never freed: detached workers may still wait on it while the
// process exits.
TaskPool::TaskPool() : state_(new State) {}

TaskPool& TaskPool::shared() {
  static TaskPool* pool = new TaskPool;
  return *pool;
}

void TaskPool::spawn(Task task) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.queue.push_back(std::move(task));
  if (!s.idle.empty()) {
    State::Idle* worker = s.idle.back();
    s.idle.pop_back();
    worker->called = true;
    // Under the lock: the worker may not leave (and take its signal with it)
    // before it has seen the call.
    worker->wake.notify_one();
    return;
  }
  ++s.threads;
  lock.unlock();
  try {
    std::thread([&s] { s.work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the queued tasks wait for a busy worker, or run
    // here while there is none, so that they still run. Every queued task,
    // not only this one: another spawn that failed at the same time may have
    // left its task to a worker that was never made.
    lock.lock();
    --s.threads;
    while (s.threads == 0 && !s.queue.empty()) {
      Task next = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      next();
      next = nullptr;
      lock.lock();
    }
  }
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace velloran
