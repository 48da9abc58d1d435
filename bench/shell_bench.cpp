// The shell measured in the real web view (run it on an X display, for
// instance under xvfb-run):
//   - the round trip of a call from the page: an in-place own command that
//     does nothing, and a shell operation (the application's version);
//   - events per second delivered to a page listener;
//   - the time from process start to the entry page's DOMContentLoaded.
// Plain figures on standard output; run by hand.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/run.hpp"
#include "commands/dispatch.hpp"
#include "commands/reply.hpp"

extern char** environ;

namespace velloran {
namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A fresh folder for the web view's storage.
std::filesystem::path temp_data_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velloran-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// "ping" answers at once, in place; "burst" emits N events from a worker.
bool bench_handler(Invocation&& inv) {
  if (inv.command == "ping") {
    inv.respond(Outcome{true, "null"});
    return true;
  }
  if (inv.command == "burst") {
    std::thread([inv = std::move(inv)]() mutable {
      for (int i = 0; i < 200000; ++i) inv.app->emit("bench-event", "{\"n\":1}");
      inv.respond(Outcome{true, "null"});
    }).detach();
    return true;
  }
  return dispatch_command(std::move(inv));
}

struct Page {
  Shell& shell;
  WebKitWebView* view;

  void wait(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  std::string js(const std::string& body) {
    struct State {
      bool done = false;
      std::string out;
    } s;
    const std::string script = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* st = static_cast<State*>(p);
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
          if (v != nullptr) {
            char* t = jsc_value_to_string(v);
            st->out = t;
            g_free(t);
            g_object_unref(v);
          } else {
            st->out = e->message;
            g_error_free(e);
          }
          st->done = true;
        },
        &s);
    wait([&] { return s.done; });
    return s.out;
  }
};

// Per-call times in microseconds, as the mean of each batch of 100 calls: the
// page's clock has a resolution of a millisecond, so single calls cannot be
// timed from the page.
void round_trips(Page& page, const char* label, const char* call) {
  const std::string result = page.js(fmt::format(R"(
    const I = window.__VELLORAN_INTERNALS__;
    for (let i = 0; i < 1000; i++) await {0};
    const per = [];
    for (let b = 0; b < 200; b++) {{
      const t0 = performance.now();
      for (let i = 0; i < 100; i++) await {0};
      per.push((performance.now() - t0) * 10);
    }}
    per.sort((a, b) => a - b);
    return [per[Math.floor(per.length / 2)], per[Math.floor(per.length * 0.99)]];
  )", call));
  auto parsed = parse_json(result);
  if (!parsed || !parsed->value.is_array()) {
    std::printf("%s: %s\n", label, result.c_str());
    return;
  }
  std::printf("%-44s median %.0f us, p99 %.0f us (20,000 calls, means of 100)\n", label, parsed->value[0].get<double>(),
              parsed->value[1].get<double>());
}

int in_window() {
  auto context = build_context(embedded_ui_assets());
  if (!context) return 1;
  ShellOptions options;
  options.data_dir = temp_data_dir();
  auto builder = application_builder(options);
  builder.invoke_handler(&bench_handler);
  auto shell = builder.build(std::move(*context));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  Page page{**shell, (*shell)->windows().front()->view};
  page.wait([&] {
    const char* uri = webkit_web_view_get_uri(page.view);
    return uri != nullptr && std::string_view(uri).starts_with("velloran:") && !webkit_web_view_is_loading(page.view);
  });
  round_trips(page, "round trip, own command in place (ping)", "I.invoke('ping')");
  round_trips(page, "round trip, shell operation (app version)", "I.invoke('plugin:app|version')");
  const std::string events = page.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    let count = 0, first = 0, last = 0;
    await I.listen('bench-event', () => { if (count++ === 0) first = performance.now(); last = performance.now(); });
    const t0 = performance.now();
    await I.invoke('burst');
    while (count < 200000) await new Promise((r) => setTimeout(r, 1));
    return [count, last - t0];
  )");
  auto e = parse_json(events);
  if (e && e->value.is_array()) {
    const double ms = e->value[1].get<double>();
    std::printf("%-44s %.0f events/s (200,000 events in %.0f ms)\n", "events to a page listener",
                200000.0 / (ms / 1000.0), ms);
  } else {
    std::printf("events: %s\n", events.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(*options.data_dir, ec);
  return 0;
}

// The child of the start-up figure: the application as it starts, with a
// page script that reports DOMContentLoaded.
int startup_child() {
  RunOptions options;
  options.shell.data_dir = temp_data_dir();
  options.shell.on_webview = [](WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::benchReady",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                       std::printf("%lld\n", static_cast<long long>(monotonic_ns()));
                       std::fflush(stdout);
                       ::_exit(0);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "benchReady");
    const char* script =
        "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.benchReady.postMessage(1));";
    WebKitUserScript* s = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  };
  return run_application(std::move(options));
}

void startup(const char* self) {
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--startup-child"), nullptr};
    const std::int64_t start = monotonic_ns();
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) return;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n > 0) ms.push_back(static_cast<double>(std::atoll(buffer) - start) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf("%-44s median %.0f ms, best %.0f ms, worst %.0f ms (%zu starts)\n",
                "process start to DOMContentLoaded", ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  }
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0) return velloran::startup_child();
  const int code = velloran::in_window();
  velloran::startup(argv[0]);
  std::fflush(nullptr);
  ::_exit(code);
}
