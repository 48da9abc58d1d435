// The page's calls through the bridge and the gate: own commands, shell
// operations, events, refusals and malformed calls.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_fixture.hpp"
#include "support/test_server.hpp"

namespace velloran::testing {
namespace {

// Each invoke returns an object with "ok" holding the value or "error" holding the message.
TEST(Bridge, OwnCommandsReplyOnceWithValueOrMessage) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  const Json os = f.invoke("os_version");
  ASSERT_TRUE(os.contains("ok")) << os;
  EXPECT_TRUE(os["ok"].is_string());
  // A missing key and a key of the wrong type each give their own message, naming the command and
  // the key.
  EXPECT_EQ(f.invoke("read_workflow_file"), error("invalid args `path` for command `read_workflow_file`: command "
                                                  "read_workflow_file missing required key path"));
  EXPECT_EQ(
      f.invoke("read_workflow_file", {{"path", 7}}),
      error("invalid args `path` for command `read_workflow_file`: invalid type: integer `7`, expected a string"));
  const std::string file = (f.data_dir() / "flow.corvek.json").string();
  // A write followed by a read of the same file must return the text unchanged.
  EXPECT_EQ(f.invoke("write_workflow_file", {{"path", file}, {"content", "{\"nodes\":[]}"}}), ok(nullptr));
  EXPECT_EQ(f.invoke("read_workflow_file", {{"path", file}}), ok("{\"nodes\":[]}"));
  // A byte payload in place of JSON arguments.
  EXPECT_EQ(f.outcome("window.__VELLORAN_INTERNALS__.invoke('read_workflow_file', new Uint8Array([1, 2, 3]))"),
            error("invalid args `path` for command `read_workflow_file`: command read_workflow_file expected a value "
                  "for key path but the IPC call used a bytes payload"));
}

// Names fall into three groups: ones the ACL refuses, ones not found at all, and ones allowed but
// unimplemented on Linux.
TEST(Bridge, GateRefusesWhatTheCapabilityLeavesClosed) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  for (const char* name :
       {"plugin:process|exit", "plugin:opener|open_path", "plugin:window|close", "plugin:window|minimize",
        "plugin:window|set_title", "plugin:window|set_size", "plugin:window|start_dragging",
        "plugin:webview|clear_all_browsing_data", "plugin:dialog|confirm", "plugin:dialog|ask", "plugin:app|app_hide",
        "plugin:nothing|at_all", "plugin:"}) {
    EXPECT_EQ(f.invoke(name), error(fmt::format("Command {} not allowed by ACL", name))) << name;
  }
  // Names are matched exactly. Case differences and surrounding spaces make a name unknown rather
  // than refused by the ACL.
  for (const char* name : {"sql", "SQL_QUERY", " os_version", "os_version ", "no_such_command_at_all"}) {
    EXPECT_EQ(f.invoke(name), error(fmt::format("Command {} not found", name))) << name;
  }
  // Open, but without a Linux implementation here.
  for (const char* name :
       {"plugin:menu|new", "plugin:tray|new", "plugin:image|from_path", "plugin:window|activity_name"}) {
    EXPECT_EQ(f.invoke(name), error(fmt::format("{} is not available in the Linux shell.", name))) << name;
  }
}

// Calls the gate has taken that reached a handler connected after it.
std::atomic<int> g_calls_seen_after_the_gate = 0;

// The call size limit is set to 1 MiB so that the oversized call below crosses it.
TEST(Bridge, MalformedCallsAreRefusedWithAMessage) {
  FixtureOptions options;
  options.shell.max_call_bytes = 1024 * 1024;
  // Connects a second handler to the same signal after the shell's own. If the gate's handler
  // returns TRUE for each message, emission stops there and this counter stays at zero.
  options.shell.on_webview = [](WebKitWebView* view) {
    g_signal_connect(webkit_web_view_get_user_content_manager(view),
                     ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer) {
                       ++g_calls_seen_after_the_gate;
                       return FALSE;
                     }),
                     nullptr);
  };
  ShellFixture f(std::move(options));
  ASSERT_TRUE(f.wait_loaded());
  // Straight to the message handler, past the bridge script.
  const std::string post =
      "((m) => window.webkit.messageHandlers.velloran.postMessage(m).then((r) => {"
      " const v = JSON.parse(r.slice(1)); if (r[0] === '1') return v; throw v; }))";
  EXPECT_EQ(f.outcome(post + "(42)"), error("Malformed call: expected the JSON text of a call"));
  const Json not_json = f.outcome(post + "('not json')");
  ASSERT_TRUE(not_json["error"].is_string());
  EXPECT_TRUE(not_json["error"].get<std::string>().starts_with("Malformed call: ")) << not_json;
  EXPECT_EQ(f.outcome(post + "('[1,2]')"), error("Malformed call: expected a JSON object"));
  EXPECT_EQ(f.outcome(post + "('{\"a\":{}}')"), error("Malformed call: the command name is missing"));
  EXPECT_EQ(f.outcome(post + "('{\"c\":\"os_version\",\"b\":\"***\"}')"),
            error("Malformed call: the byte payload is not base64 text"));
  // 500 nested arrays must be refused as malformed, not crash the shell.
  const Json deep =
      f.outcome("window.__VELLORAN_INTERNALS__.invoke('os_version', JSON.parse('['.repeat(500) + ']'.repeat(500)))");
  EXPECT_TRUE(deep["error"].get<std::string>().starts_with("Malformed call: ")) << deep;
  const Json huge = f.outcome("window.__VELLORAN_INTERNALS__.invoke('os_version', { big: 'x'.repeat(1024 * 1024) })");
  ASSERT_TRUE(huge["error"].is_string()) << huge;
  // The encoded call is slightly larger than the 1048576-byte string it carries, so its size
  // begins with 10486.
  EXPECT_TRUE(huge["error"].get<std::string>().starts_with("Call refused: its 10486")) << huge;
  EXPECT_TRUE(huge["error"].get<std::string>().ends_with(" bytes exceed the limit of 1048576 bytes.")) << huge;
  // A cyclic object cannot be turned into JSON, so the call fails in the page before anything is
  // sent.
  const Json cyclic =
      f.outcome("(() => { const a = {}; a.a = a; return window.__VELLORAN_INTERNALS__.invoke('os_version', a); })()");
  EXPECT_TRUE(cyclic["error"].get<std::string>().starts_with("The arguments of os_version cannot be sent")) << cyclic;
  // The shell is still there.
  EXPECT_TRUE(f.invoke("os_version").contains("ok"));
  // Every call, answered or refused, ended with the gate.
  EXPECT_EQ(g_calls_seen_after_the_gate, 0);
}

TEST(Bridge, AppInformationPathAndWindowQueries) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.invoke("plugin:app|name"), ok("Corvek Velloran"));
  EXPECT_EQ(f.invoke("plugin:app|version"), ok("1.0.0-beta.7"));
  EXPECT_EQ(f.invoke("plugin:app|identifier"), ok("com.corvek.velloran"));
  // "/a" joined with "b/" and "../c" gives "/a/b/../c", which normalises to "/a/c".
  EXPECT_EQ(f.invoke("plugin:path|join", {{"paths", {"/a", "b/", "../c"}}}), ok("/a/c"));
  EXPECT_EQ(f.invoke("plugin:path|basename", {{"path", "/x/flow.corvek.json"}, {"ext", ".json"}}), ok("flow.corvek"));
  EXPECT_EQ(f.invoke("plugin:path|dirname", {{"path", "/x/y.txt"}}), ok("/x"));
  // The extension comes back without its dot.
  EXPECT_EQ(f.invoke("plugin:path|extname", {{"path", "/x/y.txt"}}), ok("txt"));
  EXPECT_EQ(f.invoke("plugin:path|is_absolute", {{"path", "rel/x"}}), ok(false));
  EXPECT_EQ(f.invoke("plugin:path|resolve_directory", {{"directory", "appData"}}), ok(f.data_dir().string()));
  EXPECT_EQ(f.invoke("plugin:path|resolve_directory", {{"directory", "nowhere"}}), error("Unknown directory nowhere."));
  EXPECT_EQ(f.invoke("plugin:window|get_all_windows"), ok(Json::array({"main"})));
  EXPECT_EQ(f.invoke("plugin:webview|get_all_webviews"),
            ok(Json::array({{{"label", "main"}, {"windowLabel", "main"}}})));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(f.main().gtk));
  // The size is in physical pixels: 1200 × 800 times the scale factor, so a scale of 2 gives 2400
  // × 1600.
  EXPECT_EQ(f.invoke("plugin:window|inner_size"), ok({{"width", 1200 * scale}, {"height", 800 * scale}}));
  EXPECT_EQ(f.invoke("plugin:window|is_resizable"), ok(true));
  EXPECT_EQ(f.invoke("plugin:window|title", {{"label", "other"}}), error("Window not found: other"));
  const Json monitors = f.invoke("plugin:window|available_monitors");
  ASSERT_TRUE(monitors["ok"].is_array() && !monitors["ok"].empty()) << monitors;
  EXPECT_TRUE(monitors["ok"][0]["size"]["width"].get<int>() > 0);
}

// ---- events and task replies ----------------------------------------------------

// Answers "later" from a worker thread after emitting events from it, as a
// task command does, singly and in batches; everything else goes to the
// dispatcher.
bool worker_handler(Invocation&& inv) {
  // Moves the invocation into a detached thread and returns true, which claims the call without
  // replying yet.
  if (inv.command != "later") return dispatch_command(std::move(inv));
  std::thread([inv = std::move(inv)]() mutable {
    EventBatch batch;
    for (int i = 0; i < 500; ++i) {
      // In each hundred, the first 40 numbers are emitted one by one and the other 60 are gathered
      // and emitted as one batch at the 99th. For example, 140 waits in the batch until 199.
      if (i % 100 < 40) {
        inv.app->emit("test-event", fmt::format(R"({{"n":{}}})", i));
        continue;
      }
      fmt::format_to(std::back_inserter(batch.text()), R"({{"n":{}}})", i);
      // Marks where one payload ends, so the batch carries separate payloads.
      batch.end_payload();
      if (i % 100 == 99) inv.app->emit_batch("test-event", batch);
    }
    // The reply is sent only after all 500 events have been emitted.
    inv.respond(Outcome{true, R"("done")"});
  }).detach();
  return true;
}

TEST(Bridge, EventsAndTaskRepliesFromWorkerThreadsReachThePage) {
  FixtureOptions options;
  options.handler = &worker_handler;
  ShellFixture f(std::move(options));
  ASSERT_TRUE(f.wait_loaded());
  const Json got = f.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    const seen = [];
    const unlisten = await I.listen('test-event', (e) => seen.push(e.payload.n));
    const reply = await I.invoke('later');
    while (seen.length < 500) await new Promise((r) => setTimeout(r, 5));
    await unlisten();
    return { reply, first: seen[0], last: seen[seen.length - 1], count: seen.length,
             inOrder: seen.every((n, i) => n === i) };
  )");
  // Singles and batches must keep one order, 0 to 499, with none lost or repeated.
  EXPECT_EQ(got, Json({{"reply", "done"}, {"first", 0}, {"last", 499}, {"count", 500}, {"inOrder", true}}));

  // After unlisten nothing more arrives; the page's own emit reaches its
  // listeners, with text that quoting could break arriving whole.
  const Json page = f.js(R"(
    const I = window.__VELLORAN_INTERNALS__;
    let stale = 0;
    const seen = [];
    const awkward = "it's \\ \"q\" \n\r\t \u2028\u2029 \u00fc \ud83d\ude00 </script> ${x}";
    await I.listen('page-event', (e) => seen.push(e));
    await I.invoke('later');
    await I.emit('page-event', { hello: 'world' });
    await I.emitTo('main', 'page-event', 2);
    await I.emitTo('elsewhere', 'page-event', 3);
    await I.emit('page-event', awkward);
    while (seen.length < 3) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 50));
    return seen.map((e) => [e.event, e.payload === awkward ? 'intact' : e.payload]);
  )");
  EXPECT_EQ(page, Json::parse(R"([["page-event",{"hello":"world"}],["page-event",2],["page-event","intact"]])"));
  EXPECT_EQ(f.invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}),
            error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
}

// ---- another origin --------------------------------------------------------------

TEST(Bridge, APageOfAnotherOriginCanCallNothing) {
  // Serves the same page for every request, giving the view a second, http origin.
  TestServer server([](const RecordedRequest&) {
    return Reply::text(200, "<!doctype html><title>elsewhere</title><p>remote</p>", "text/html");
  });
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  // The main view itself navigates away, so the calls below come from that remote page.
  webkit_web_view_load_uri(f.view(), server.url("/page").c_str());
  ASSERT_TRUE(f.wait_until([&] {
    return !webkit_web_view_is_loading(f.view()) &&
           std::string_view(webkit_web_view_get_uri(f.view())).starts_with("http:");
  }));
  EXPECT_EQ(f.js("return document.title;"), "elsewhere");
  // Even the app's own commands and the event plugin are refused for this origin.
  for (const char* name :
       {"os_version", "plugin:app|version", "plugin:event|listen", "plugin:opener|open_url", "sql"}) {
    EXPECT_EQ(f.invoke(name), error(fmt::format("Command {} not allowed by ACL", name))) << name;
  }
  // A guessed token does not make a call local.
  EXPECT_EQ(f.outcome(R"(window.webkit.messageHandlers.velloran.postMessage(
                JSON.stringify({ t: 'a'.repeat(48), c: 'os_version', a: {} }))
              .then((r) => { throw JSON.parse(r.slice(1)); }))"),
            error("Command os_version not allowed by ACL"));
}

}  // namespace
}  // namespace velloran::testing
