#include "commands/command_lane.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace velloran {

struct CommandLane::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  bool has_thread = false;
  bool busy = false;  // a job runs, on the lane's thread or (without one) on a caller's

  // Takes the next job and runs it with the lock released.
  void run_next(std::unique_lock<std::mutex>& lock) {
    Task job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own call; one that breaks down must not end the lane.
    }
    job = nullptr;  // release what the job holds before the next one
    lock.lock();
    busy = false;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty(); });
      run_next(lock);
    }
  }

  // Without a thread of its own the lane is drained by whichever caller
  // finds it idle, still one job at a time and in order.
  void drain(std::unique_lock<std::mutex>& lock) {
    while (!busy && !queue.empty()) run_next(lock);
  }
};

// The state is never freed: the lane's thread waits on it while the process
// exits.
CommandLane::CommandLane() : state_(new State) {
  try {
    std::thread([s = state_] {
      pthread_setname_np(pthread_self(), "command lane");
      s->work();
    }).detach();
    state_->has_thread = true;
  } catch (const std::system_error&) {
    // No thread to be had: callers run the jobs (see drain).
  }
}

CommandLane& CommandLane::shared() {
  static CommandLane* lane = new CommandLane;
  return *lane;
}

void CommandLane::post(Task job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.queue.push_back(std::move(job));
  if (s.has_thread) {
    lock.unlock();
    s.wake.notify_one();
    return;
  }
  s.drain(lock);
}

bool CommandLane::idle() const {
  std::lock_guard lock(state_->mutex);
  return !state_->busy && state_->queue.empty();
}

}  // namespace velloran
