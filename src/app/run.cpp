/*
 * Starts the application through run_application. It ignores SIGPIPE, sets up the shell builder
 * with its plugins and command dispatcher, builds the application context on a separate thread
 * with a chosen stack size and waits for it. It then lets an optional hook adjust the context and
 * runs the shell's loop. Any failure before or during the loop is written to standard error and
 * becomes exit code 101; run then flushes output and ends the process directly.
 */
#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "app/config.hpp"
#include "shell/plugins.hpp"
#include "util/identity.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

constexpr int kStartupFailure = 101;
// Linux keeps 15 bytes of a thread's name; the rest is cut off.
constexpr std::string_view kContextThreadName = "generated webshell context creation";
constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack: {}";
constexpr std::string_view kContextPanicked = "the generated Webshell `Context` panicked during creation";
constexpr std::string_view kRunFailed = "error while running the Corvek Velloran application: {}";

// One fwrite of the text and its newline together, then a flush, so the line is out before the
// process ends by _exit.
void report(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct ContextJob {
  const RunOptions* options;
  // Starts as an error so that a thread that never assigns it still counts as failed; the main
  // thread reads it only after the join.
  std::expected<AppContext, std::string> result = std::unexpected(std::string());
};

void* build_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // Exceptions are caught here because one escaping a thread's start routine would terminate the
  // process.
  try {
    const UiAssetSet assets = embedded_ui_assets();
    job->result = job->options->build_context ? job->options->build_context(assets) : build_context(assets);
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  if (!job->result) {
    // The context thread's own report, before the main thread's.
    report(fmt::format("thread '{}' failed: {}", kContextThreadName, job->result.error()));
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_context_on_thread(const RunOptions& options) {
  ContextJob job{&options};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, options.context_stack_bytes);
  pthread_t thread{};
  // If the stack size is refused (for instance, one below the system minimum), no thread is
  // created and that code is reported.
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format(fmt::runtime(kThreadFailed), os_error_text(rc)));
  pthread_setname_np(thread, std::string(kContextThreadName.substr(0, 15)).c_str());
  pthread_join(thread, nullptr);
  // The context thread has already printed the detailed reason; the caller gets only this fixed
  // text.
  if (!job.result) return std::unexpected(std::string(kContextPanicked));
  return std::move(*job.result);
}

ShellBuilder application_builder(ShellOptions options) {
  ShellBuilder builder;
  builder.plugin(dialog_plugin())
      .plugin(opener_plugin({.intercept_links = true}))
      .plugin(updater_plugin())
      .plugin(process_plugin())
      .invoke_handler(&dispatch_command)
      .options(std::move(options));
  return builder;
}

std::expected<std::unique_ptr<Shell>, std::string> build_application(AppContext context, ShellOptions options) {
  return application_builder(std::move(options)).build(std::move(context));
}

int run_application(RunOptions options) {
  // A peer that closes a pipe must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ShellBuilder builder = application_builder(std::move(options.shell));
  auto context = build_context_on_thread(options);
  if (!context) {
    report(context.error());
    return kStartupFailure;
  }
  if (options.adjust_context) options.adjust_context(*context);
  auto code = builder.run(std::move(*context));
  if (!code) {
    report(fmt::format(fmt::runtime(kRunFailed), code.error()));
    return kStartupFailure;
  }
  return *code;
}

// _exit skips static destructors and stdio's own flushing, hence the fflush of every stream just
// before it.
void run() {
  const int code = run_application({});
  // Task commands may still be running: the process ends with them, and
  // without static destructors under their feet.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace velloran
