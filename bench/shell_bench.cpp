// The shell measured in the real web view (run it on an X display, for
// instance under xvfb-run):
//   - the round trip of a call from the page: an in-place own command that
//     does nothing (run on a worker, as every in-place command that may
//     wait), a cancel (run where its call arrives), and a shell operation
//     (the application's version), each beside WebKit's own floor, a script
//     message answered at once;
//   - events per second delivered to a page listener;
//   - the time from process start to the entry page's DOMContentLoaded, with
//     its stages, beside a bare web view loading the same entry page
//     through a custom scheme of its own (the load path every real page
//     takes), with none of the shell around it.
// Plain figures on standard output; run by hand.
//
// Single calls are timed in this process: the page awaits each call before
// it sends the next, so the time between two arrivals here is one whole
// round trip (the page's clock is too coarse for single calls).
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app/catalogue.hpp"
#include "app/config.hpp"
#include "app/run.hpp"
#include "commands/reply.hpp"
#include "commands/signature.hpp"
#include "shell/assets.hpp"

extern char** environ;

namespace velloran {
namespace {

constexpr int kCalls = 20000;
constexpr int kEvents = 200000;
constexpr int kStarts = 10;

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

// Arrival times of the calls being timed: on the main thread (the floor) or
// on a worker (ping), one call at a time.
std::vector<std::int64_t> g_arrivals;

void arrived() { g_arrivals.push_back(monotonic_ns()); }

// "ping": an in-place command with no arguments and no reply value, through
// the dispatcher and the call order like any of the program's commands.
Unit ping() {
  arrived();
  return unit;
}
using Ping = Signature<"ping", Runs::in_place, touches_nothing>;
constexpr CommandEntry kBenchCommands[] = {bound<Ping, &ping>()};

// "burst" emits the events from a worker, as a task command does.
bool bench_handler(Invocation&& inv) {
  if (inv.command == "burst") {
    std::thread([inv = std::move(inv)]() mutable {
      for (int i = 0; i < kEvents; ++i) inv.app->emit("bench-event", "{\"n\":1}");
      inv.respond(Outcome{true, "null"});
    }).detach();
    return true;
  }
  if (inv.command == "cancel_llm_stream") arrived();
  return dispatch_in(kBenchCommands, std::move(inv)) || dispatch_command(std::move(inv));
}

// WebKit's floor: a script message answered at once, without the bridge.
void add_floor_handler(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::benchFloor",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     arrived();
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "1null");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchFloor", nullptr);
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

double number(const std::string& json) {
  auto parsed = parse_json(json);
  return parsed && parsed->value.is_number() ? parsed->value.get<double>() : -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One kind of call being timed: its label, the page's expression, and the
// round trips measured so far.
struct CallKind {
  const char* label;
  const char* call;
  std::vector<double> us = {};
  double page_us = 0;  // the page's own mean, summed over the blocks
};

// `kind.call` awaited `count` times in a row; each arrival here is timed.
bool timed_block(Page& page, CallKind& kind, int count) {
  g_arrivals.clear();
  g_arrivals.reserve(count);
  const std::string result = page.js(fmt::format(R"(
    const I = window.__VELLORAN_INTERNALS__;
    const t0 = performance.now();
    for (let i = 0; i < {1}; i++) await {0};
    return (performance.now() - t0) * 1000 / {1};
  )",
                                                 kind.call, count));
  if (g_arrivals.size() != static_cast<std::size_t>(count)) {
    std::printf("%s: %zu of %d calls arrived (%s)\n", kind.label, g_arrivals.size(), count, result.c_str());
    return false;
  }
  for (std::size_t i = 1; i < g_arrivals.size(); ++i)
    kind.us.push_back(static_cast<double>(g_arrivals[i] - g_arrivals[i - 1]) / 1e3);
  kind.page_us += number(result);
  return true;
}

// Ours and the floor in alternating blocks, after a warm-up of each, so that
// a change in the machine's state while the benchmark runs weighs on both
// alike. Prints each, then ours over the floor.
void compare_round_trips(Page& page, CallKind floor, CallKind ours) {
  constexpr int kBlocks = 10;
  constexpr int kWarmUp = 2000;
  if (!timed_block(page, floor, kWarmUp) || !timed_block(page, ours, kWarmUp)) return;
  floor.us.clear();
  ours.us.clear();
  floor.page_us = ours.page_us = 0;
  for (int b = 0; b < kBlocks; ++b) {
    if (!timed_block(page, floor, kCalls / kBlocks) || !timed_block(page, ours, kCalls / kBlocks)) return;
  }
  for (const CallKind* kind : {&floor, &ours}) {
    std::printf("%-46s median %5.1f us, p99 %6.1f us, mean %5.1f us (page's mean %.1f us; %d calls)\n", kind->label,
                percentile(kind->us, 0.5), percentile(kind->us, 0.99),
                std::accumulate(kind->us.begin(), kind->us.end(), 0.0) / static_cast<double>(kind->us.size()),
                kind->page_us / kBlocks, kCalls);
  }
  std::printf("%-46s %.2fx the floor (medians; %d alternating blocks)\n", "",
              percentile(ours.us, 0.5) / percentile(floor.us, 0.5), kBlocks);
}

// The calls and the events, in one window of the application.
int in_window(bool calls, bool events) {
  auto context = build_context(embedded_ui_assets());
  if (!context) return 1;
  ShellOptions options;
  options.data_dir = temp_data_dir();
  options.on_webview = &add_floor_handler;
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
  if (calls) {
    compare_round_trips(page,
                        {"round trip, WebKit script message (floor)",
                         "window.webkit.messageHandlers.benchFloor.postMessage('x')"},
                        {"round trip, own command in place (ping)", "I.invoke('ping')"});
    compare_round_trips(page,
                        {"round trip, WebKit script message (floor)",
                         "window.webkit.messageHandlers.benchFloor.postMessage('x')"},
                        {"round trip, own command at once (a cancel)",
                         "I.invoke('cancel_llm_stream', { requestId: 'none' })"});
    const std::string shell_op = page.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    for (let i = 0; i < 2000; i++) await I.invoke('plugin:app|version');
    const t0 = performance.now();
    for (let i = 0; i < 20000; i++) await I.invoke('plugin:app|version');
    return (performance.now() - t0) * 1000 / 20000;
  )");
    std::printf("%-46s mean %.1f us (page's clock; 20000 calls)\n", "round trip, shell operation (app version)",
                number(shell_op));
  }
  if (events) {
    const std::string burst = page.js(fmt::format(R"(
    const I = window.__VELLORAN_INTERNALS__;
    let count = 0, last = 0;
    await I.listen('bench-event', () => {{ if (++count === {0}) last = performance.now(); }});
    const t0 = performance.now();
    await I.invoke('burst');
    while (count < {0}) await new Promise((r) => setTimeout(r, 1));
    return [count, last - t0];
  )",
                                                  kEvents));
    auto e = parse_json(burst);
    if (e && e->value.is_array()) {
      const double ms = e->value[1].get<double>();
      std::printf("%-46s %.0f events/s (%d events in %.0f ms)\n", "events to a page listener", kEvents / (ms / 1000.0),
                  kEvents, ms);
    } else {
      std::printf("events: %s\n", burst.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(*options.data_dir, ec);
  return 0;
}

// ---- start-up ---------------------------------------------------------------------

// The children print "stage nanoseconds" lines; DOMContentLoaded ends them.
void stage(const char* name) {
  std::printf("%s %lld\n", name, static_cast<long long>(monotonic_ns()));
  std::fflush(stdout);
}

void report_stages(WebKitWebView* view) {
  stage("webview");
  // Runs before the default handler, which decides.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type, gpointer) {
                     stage(type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE ? "response-policy" : "navigation-policy");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) stage("load-started");
                     if (event == WEBKIT_LOAD_COMMITTED) stage("committed");
                   }),
                   nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-received::benchReady",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     stage("DOMContentLoaded");
                     ::_exit(0);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "benchReady");
  const char* script =
      "document.addEventListener('DOMContentLoaded', () => "
      "window.webkit.messageHandlers.benchReady.postMessage(1));";
  WebKitUserScript* s = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
}

// The application as it starts.
int startup_child() {
  stage("main");
  RunOptions options;
  options.shell.data_dir = temp_data_dir();
  options.shell.on_webview = &report_stages;
  return run_application(std::move(options));
}

// The floor's scheme: the embedded files by the same lookup, decompressed
// when asked for, and nothing else.
void serve_floor(WebKitURISchemeRequest* request, gpointer) {
  static const UiAssetSet assets = embedded_ui_assets();
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::optional<std::string_view> asset = assets.resolve(path != nullptr ? path : "/");
  std::optional<std::string> bytes;
  if (asset) {
    if (const auto stored = assets.stored(*asset)) bytes = decompress_asset(*stored);
  }
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  const std::string type(content_type_for(*asset));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(owned->size()), type.c_str());
  g_object_unref(stream);
}

// A bare web view in a window, loading the application's entry page through
// a custom scheme: what WebKit itself takes to start and show it.
int startup_bare_child() {
  stage("main");
  gtk_init(nullptr, nullptr);
  // The renderer the shell picks where there is no GPU render node.
  bool render_node = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    render_node = render_node || entry.path().filename().string().starts_with("renderD");
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const std::string data = temp_data_dir().string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_register_uri_scheme(context, "benchfloor", &serve_floor, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "benchfloor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "benchfloor");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  report_stages(view);
  webkit_web_view_load_uri(view, "benchfloor://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

void startup(const char* self, const char* mode, const char* label) {
  std::map<std::string, std::vector<double>> stages;  // ms since the spawn
  std::vector<std::string> order;
  for (int i = 0; i < kStarts; ++i) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
    const std::int64_t start = monotonic_ns();
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) return;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string name = line.substr(0, space);
      if (!stages.contains(name)) order.push_back(name);
      stages[name].push_back(static_cast<double>(std::atoll(line.c_str() + space + 1) - start) / 1e6);
    }
  }
  std::string line;
  for (const std::string& name : order) line += fmt::format(" {} {:.0f},", name, percentile(stages[name], 0.5));
  const auto& done = stages["DOMContentLoaded"];
  if (done.empty()) return;
  std::printf("%-46s median %.0f ms, best %.0f ms, worst %.0f ms (%zu starts)\n", label, percentile(done, 0.5),
              *std::min_element(done.begin(), done.end()), *std::max_element(done.begin(), done.end()), done.size());
  std::printf("%-46s  stages, median ms:%s\n", "", line.substr(0, line.size() - 1).c_str());
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fputs(
        "shell_bench skipped: it needs a display; run it on the desktop, or under xvfb-run -a "
        "build/bench/shell_bench\n",
        stderr);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0) return velloran::startup_child();
  if (argc > 1 && std::strcmp(argv[1], "--startup-bare") == 0) return velloran::startup_bare_child();
  // One part alone: --calls, --events or --startup.
  const std::string_view only = argc > 1 ? argv[1] : "";
  int code = 0;
  if (only.empty() || only == "--calls" || only == "--events") {
    code = velloran::in_window(only != "--events", only != "--calls");
  }
  if (only.empty() || only == "--startup") {
    velloran::startup(argv[0], "--startup-bare", "bare web view, same page by scheme (floor)");
    velloran::startup(argv[0], "--startup-child", "process start to DOMContentLoaded");
  }
  std::fflush(nullptr);
  ::_exit(code);
}
