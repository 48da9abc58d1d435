/*
 * Drives a real shell window from tests. The constructor builds the app context from the embedded
 * UI assets and then the shell, pointing its data dir at the fixture's temp dir unless the options
 * set one. The waiting helpers turn the GLib default main context on the test thread, so the web
 * view, dialogs and script callbacks make progress only while a test waits or pumps. js runs an
 * async script body in the page and decodes its JSON result; outcome and invoke build on it with
 * try/catch and the page's invoke bridge.
 */
#include "shell/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/config.hpp"
#include "app/run.hpp"
#include "commands/dispatch.hpp"

namespace velloran::testing {

// A construction failure is reported as a non-fatal failure and leaves shell_ empty, so
// wait_loaded then returns false. adjust_context runs before the shell is built, so its changes
// reach the build.
ShellFixture::ShellFixture(FixtureOptions options) {
  auto context = build_context(embedded_ui_assets());
  if (!context) {
    ADD_FAILURE() << context.error();
    return;
  }
  if (options.adjust_context) options.adjust_context(*context);
  if (!options.shell.data_dir) options.shell.data_dir = data_.path();
  auto builder = application_builder(std::move(options.shell));
  if (options.handler != nullptr) builder.invoke_handler(options.handler);
  auto shell = builder.build(std::move(*context));
  if (!shell) {
    ADD_FAILURE() << shell.error();
    return;
  }
  shell_ = std::move(*shell);
}

// The shell goes first, so its windows are torn down before the pump handles their last events.
ShellFixture::~ShellFixture() {
  shell_.reset();
  // Let the web view's last messages go before the next test's window.
  pump(std::chrono::milliseconds(20));
}

// The condition is checked before the deadline on each turn. Each turn runs one pending source
// without blocking and sleeps 1 ms when none was ready, instead of spinning.
bool ShellFixture::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
  }
  return true;
}

// Runs the loop for the full time whatever happens, for checks that something did not occur.
void ShellFixture::pump(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

// Two stages, each with up to 60 s: first the view's URI has the app's scheme, then the document
// is past parsing and the bridge object exists. Without a shell it returns false at once.
bool ShellFixture::wait_loaded() {
  // The document is parsed; web fonts and other late loads may still run
  // (and fail: the test machine has no network).
  const auto timeout = std::chrono::seconds(60);
  return shell_ &&
         wait_until(
             [&] {
               const char* uri = webkit_web_view_get_uri(view());
               return uri != nullptr && std::string_view(uri).starts_with("velloran://");
             },
             timeout) &&
         wait_until(
             [&] {
               return js("return location.protocol === 'velloran:' && document.readyState !== 'loading' && "
                         "'__VELLORAN_INTERNALS__' in window;") == true;
             },
             timeout);
}

// The script awaits the body's value and stringifies it, with undefined becoming null. A script
// failure gives {"scriptError": message}, a timeout {"scriptError": "timed out"}, and text that
// does not parse comes back as a plain string.
Json ShellFixture::js(const std::string& body) {
  // Shared with the callback: a script that outlives the wait below still
  // finishes into live memory.
  struct State {
    bool done = false;
    std::string result;
  };
  auto state = std::make_shared<State>();
  const std::string script = "return JSON.stringify(await (async () => {" + body + "})() ?? null);";
  webkit_web_view_call_async_javascript_function(
      view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback takes over the heap copy of the shared pointer and frees it on return, so
        // State lives until both the callback and js are done with it.
        const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        State& s = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (value == nullptr) {
          s.result = std::string("{\"scriptError\":") + write_json(Json(error->message)) + "}";
          g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          s.result = text;
          g_free(text);
          g_object_unref(value);
        }
        s.done = true;
      },
      new std::shared_ptr<State>(state));
  if (!wait_until([&] { return state->done; }, std::chrono::seconds(60))) return Json{{"scriptError", "timed out"}};
  auto parsed = parse_json(state->result);
  return parsed ? parsed->value : Json(state->result);
}

Json ShellFixture::outcome(const std::string& promise) {
  // A rejection becomes {error: ...}, with Error objects flattened to "Error: message" because
  // JSON.stringify turns an Error into an empty object; an undefined result becomes null, so "ok"
  // is still present.
  return js("try { return { ok: (await (" + promise +
            ")) ?? null }; } catch (e) { return { error: e instanceof Error ? 'Error: ' + e.message : e }; }");
}

Json ShellFixture::invoke(const std::string& name, const Json& args) {
  // Name and arguments are written as JSON literals, which are valid in the script as they are.
  return outcome("window.__VELLORAN_INTERNALS__.invoke(" + write_json(Json(name)) + ", " + write_json(args) + ")");
}

// Collects visible toplevel dialogs that are none of the shell's own windows, such as message
// boxes and file choosers.
std::vector<GtkWindow*> dialogs(const ShellFixture& fixture) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    bool ours = false;
    for (const auto& sw : const_cast<ShellFixture&>(fixture).shell().windows()) ours = ours || sw->gtk == w;
    if (!ours && gtk_widget_get_visible(GTK_WIDGET(w)) && GTK_IS_DIALOG(w)) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

}  // namespace velloran::testing

// Under LeakSanitizer: GTK, WebKit and the libraries below them keep caches
// for the life of the process (fonts, themes, JavaScript contexts). None of
// that is a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a LeakSanitizer pattern matched against the modules in a leak's stack; matching
  // leaks are not reported.
  return "leak:libfontconfig.so\n"
         "leak:libfreetype.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libdbus-1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libX11.so\n"
         "leak:libepoxy.so\n"
         "leak:libEGL\n"
         "leak:libGL\n"
         "leak:librsvg-2.so\n"
         "leak:libxkbcommon.so\n";
}
