// The asynchronous run time of the task commands: a pool of worker threads
// that grows whenever every worker is busy, so that tasks that block for long
// (OAuth waits, process waits, long streams) never hold up the others. Idle
// workers beyond a small core leave after a while.
#pragma once

#include <cstddef>
#include <functional>

namespace velloran {

using Task = std::move_only_function<void()>;

class TaskPool {
 public:
  // The process-wide pool. It lives until the process ends.
  static TaskPool& shared();

  // Runs the task on a worker thread; never blocks the caller.
  void spawn(Task task);

  // Worker threads alive now, busy or idle.
  std::size_t threads() const;

  TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace velloran
