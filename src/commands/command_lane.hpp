// The command lane: one worker thread that takes every call of the program's
// own commands in the order the calls arrive. In-place commands run on it one
// at a time, so what one did is seen by every call that arrives after it; a
// task command passes through it (taking its arrival step there, if it has
// one) on its way to the task pool, so it starts only after every in-place
// command that arrived before it has finished. The thread that receives the
// calls (the GTK loop, the driver's reader) never waits on a command.
#pragma once

#include "util/task_pool.hpp"

namespace velloran {

class CommandLane {
 public:
  // The process-wide lane. It lives until the process ends.
  static CommandLane& shared();

  // Runs `job` on the lane after every job posted before it; never blocks
  // the caller. A job that throws is dropped and the lane goes on.
  void post(Task job);

  // Nothing queued and nothing running: a job posted now starts at once.
  bool idle() const;

  CommandLane();
  CommandLane(const CommandLane&) = delete;
  CommandLane& operator=(const CommandLane&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace velloran
