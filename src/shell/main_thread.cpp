/*
 * Records the main thread's id and queues tasks as one-shot GLib idle callbacks; MainThread::post
 * also skips a task once the shell's liveness pointer has expired.
 */
#include "shell/main_thread.hpp"

#include <thread>

#include <glib.h>

namespace velloran {
namespace {

std::thread::id g_main_thread;

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_to_main(Task task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer t) -> gboolean {
        (*static_cast<Task*>(t))();
        // Each post runs once; removing the source then calls the deleter on the heap copy.
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer t) { delete static_cast<Task*>(t); });
}

void MainThread::post(Task task) const {
  post_to_main([alive = alive_, task = std::move(task)]() mutable {
    if (!alive.expired()) task();
  });
}

}  // namespace velloran
