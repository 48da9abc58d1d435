// The way back to the main thread (the GTK loop's) for work done elsewhere.
#pragma once

#include <memory>
#include <utility>

#include "util/task_pool.hpp"

namespace velloran {

class Shell;

// Hands tasks to the main thread; copy it to any thread. It holds no
// reference to the shell.
class MainThread {
 public:
  // Runs `task` from the GTK loop. Once the shell has gone the task is
  // dropped unrun (and released on the main thread).
  void post(Task task) const;

 private:
  friend class Shell;
  explicit MainThread(std::weak_ptr<void> alive) : alive_(std::move(alive)) {}
  std::weak_ptr<void> alive_;
};

// For the shell's own parts: the thread that builds the shell is the main
// thread from then on.
void mark_main_thread();
bool on_main_thread();
// Runs the task from the GTK loop, whether or not a shell is there.
void post_to_main(Task task);

}  // namespace velloran
