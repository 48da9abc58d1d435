// The dialog, opener and process plugins as the page uses them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "shell/shell_fixture.hpp"

namespace velloran::testing {
namespace {

// A file that is missing or not yet written gives an empty list, since the stream just fails to
// read.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in for the system's handler on PATH that records what it is asked
// to open.
class RecordingOpener {
 public:
  // Puts a shell script named xdg-open in the temp dir that appends each argument as its own line
  // to opened.txt, and puts that dir first on PATH so a lookup of that name finds it. When PATH is
  // unset, the usual system dirs follow it.
  RecordingOpener() {
    write_executable(dir_.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record().string() + "'\n");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  std::filesystem::path record() const { return dir_.path() / "opened.txt"; }
  std::vector<std::string> opened() const { return read_lines(record()); }

 private:
  TempDir dir_;
};

// alert returns undefined at once, before anyone answers the box. The box must be a message dialog
// with the page's text, transient for the main window. confirm is refused by the ACL, and the 200
// ms pump gives any late dialog time to show before checking that none did.
TEST(DialogPlugin, AlertShowsAMessageBoxWithoutWaitingAndConfirmIsRefused) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.js("return alert('Hello from the page') === undefined;"), true);
  ASSERT_TRUE(f.wait_until([&] { return dialogs(f).size() == 1; }));
  GtkWindow* box = dialogs(f).front();
  ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(box));
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  EXPECT_STREQ(text, "Hello from the page");
  g_free(text);
  EXPECT_EQ(gtk_window_get_transient_for(box), f.main().gtk);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  EXPECT_TRUE(f.wait_until([&] { return dialogs(f).empty(); }));

  EXPECT_EQ(f.outcome("confirm('Sure?')"), error("Command plugin:dialog|confirm not allowed by ACL"));
  f.pump(std::chrono::milliseconds(200));
  EXPECT_TRUE(dialogs(f).empty());
}

// Polls until the only visible dialog is a file chooser; it returns nullptr when wait_until times
// out, which is why callers assert on it.
GtkFileChooser* wait_for_chooser(ShellFixture& f) {
  GtkFileChooser* chooser = nullptr;
  f.wait_until([&] {
    const auto d = dialogs(f);
    if (d.size() == 1 && GTK_IS_FILE_CHOOSER(d.front())) chooser = GTK_FILE_CHOOSER(d.front());
    return chooser != nullptr;
  });
  return chooser;
}

// Covers open with filters, a cancelled folder pick, save with a default path, and malformed
// arguments.
TEST(DialogPlugin, OpenSaveAndFolderChoosersAnswerThePathOrNull) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  // The file must exist so that the chooser can select it.
  const auto file = f.data_dir() / "flow.corvek.json";
  std::ofstream(file) << "{}";

  f.js(
      "window.__open = window.__VELLORAN_INTERNALS__.invoke('plugin:dialog|open', "
      "{ filters: [{ name: 'Workflow', extensions: ['corvek.json', 'json'] }] });");
  GtkFileChooser* chooser = wait_for_chooser(f);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Workflow");
  g_slist_free(filters);
  // The chooser applies the filename asynchronously, so the test polls until the chooser reports
  // it before accepting; accepting earlier could return another path.
  gtk_file_chooser_set_filename(chooser, file.c_str());
  ASSERT_TRUE(f.wait_until([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ready = chosen != nullptr && file == chosen;
    g_free(chosen);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // An accepted open resolves to the chosen path as a string.
  EXPECT_EQ(f.outcome("window.__open"), ok(file.string()));

  f.js("window.__open = window.__VELLORAN_INTERNALS__.invoke('plugin:dialog|open', { directory: true });");
  chooser = wait_for_chooser(f);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // A cancelled chooser resolves to null, not to an error.
  EXPECT_EQ(f.outcome("window.__open"), ok(nullptr));

  const auto target = f.data_dir() / "export.corvek.json";
  // The path goes in through write_json, so any quoting in it stays a valid script string literal.
  f.js(fmt::format("window.__save = window.__VELLORAN_INTERNALS__.invoke('plugin:dialog|save', {{ defaultPath: {} }});",
                   write_json(Json(target.string()))));
  chooser = wait_for_chooser(f);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  // The default path is split: its last part becomes the current name and its folder the one
  // shown.
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "export.corvek.json");
  g_free(name);
  // As a user would: accept once the chooser shows the default folder.
  ASSERT_TRUE(f.wait_until([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ready = chosen != nullptr && target == chosen;
    g_free(chosen);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(f.outcome("window.__save"), ok(target.string()));

  // A wrongly typed argument is rejected with a message naming the argument, the command and the
  // expected type.
  EXPECT_EQ(f.invoke("plugin:dialog|open", {{"filters", "json"}}),
            error("invalid args `filters` for command `plugin:dialog|open`: invalid type: string \"json\", expected a "
                  "list"));
}

// For each case the test listener records whether an earlier click listener, the opener's, already
// called preventDefault, then prevents the default itself so the window stays put. By the expected
// results, a click is taken over for target _blank or a ctrl or shift click, with a URL the
// opener's scope allows; meta, alt and middle clicks, plain same-window links, file: links, links
// without href and clicks the page already handled are left alone. A click on an inner span
// bubbles up to the link and is taken over too.
TEST(OpenerPlugin, TakesOverExactlyTheLinkClicksThatAskForANewWindow) {
  RecordingOpener opener;
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  // Each case: the link, the click, whether the opener takes it over. A
  // listener of the test, after the opener's, sees the outcome and keeps the
  // window where it is.
  const Json taken = f.js(R"(
    const cases = [
      ['https://example.com/blank', '_blank', {}, 'a'],
      ['https://example.com/same', '', {}, 'a'],
      ['https://example.com/ctrl', '', { ctrlKey: true }, 'a'],
      ['https://example.com/shift', '', { shiftKey: true }, 'a'],
      ['https://example.com/meta', '_blank', { metaKey: true }, 'a'],
      ['https://example.com/alt', '_blank', { altKey: true }, 'a'],
      ['https://example.com/middle', '_blank', { button: 1 }, 'a'],
      ['mailto:someone@example.com', '_blank', {}, 'a'],
      ['tel:+15550100', '', { ctrlKey: true }, 'a'],
      ['file:///etc/hosts', '_blank', {}, 'a'],
      ['https://example.com/nested', '_blank', {}, 'span'],
      ['https://example.com/handled', '_blank', {}, 'handled'],
      [null, '_blank', {}, 'a'],
    ];
    const out = [];
    for (const [href, target, init, where] of cases) {
      const a = document.createElement('a');
      if (href) a.setAttribute('href', href);
      if (target) a.target = target;
      const span = document.createElement('span');
      span.textContent = 'link';
      a.appendChild(span);
      document.body.appendChild(a);
      if (where === 'handled') a.addEventListener('click', (e) => e.preventDefault());
      let prevented = null;
      const watch = (e) => { prevented = e.defaultPrevented; e.preventDefault(); };
      window.addEventListener('click', watch);
      (where === 'span' ? span : a).dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, composed: true }, init)));
      window.removeEventListener('click', watch);
      a.remove();
      out.push(where === 'handled' ? 'page' : prevented);
    }
    return out;
  )");
  // Entries line up with the cases by index; the third, true, is the ctrl-click and the twelfth
  // records the page's own handling.
  EXPECT_EQ(taken, Json::parse("[true,false,true,true,false,false,false,true,true,false,true,\"page\",false]"));
  const std::vector<std::string> expected = {"https://example.com/blank",
                                             "https://example.com/ctrl",
                                             "https://example.com/shift",
                                             "mailto:someone@example.com",
                                             "tel:+15550100",
                                             "https://example.com/nested"};
  // Launches run asynchronously, so the test waits for the count and then pumps 100 ms more so
  // that any extra launch would show. Both lists are sorted because the launches may finish in any
  // order.
  EXPECT_TRUE(f.wait_until([&] { return opener.opened().size() >= expected.size(); }));
  f.pump(std::chrono::milliseconds(100));
  auto opened = opener.opened();
  std::sort(opened.begin(), opened.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(opened, sorted);
  // The view is still on index.html, so no click navigated the main window.
  EXPECT_TRUE(std::string_view(webkit_web_view_get_uri(f.view())).ends_with("/index.html"));
}

// open_url accepts only URLs in the opener's scope and refuses a request to open with a named
// program. reveal_item_in_dir fails for a path that does not exist.
TEST(OpenerPlugin, OpenUrlKeepsToItsScope) {
  RecordingOpener opener;
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.invoke("plugin:opener|open_url", {{"url", "https://example.com/docs"}}), ok(nullptr));
  EXPECT_EQ(f.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            error("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(f.invoke("plugin:opener|open_url", {{"url", "javascript:alert(1)"}}),
            error("Not allowed to open url javascript:alert(1)"));
  EXPECT_EQ(f.invoke("plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}}),
            error("Not allowed to open url https://example.com/ with firefox"));
  const auto item = f.data_dir() / "shown.txt";
  std::ofstream(item) << "x";
  EXPECT_EQ(f.invoke("plugin:opener|reveal_item_in_dir", {{"paths", {item.string()}}}), ok(nullptr));
  EXPECT_EQ(f.invoke("plugin:opener|reveal_item_in_dir", {{"paths", {"/no/such/item"}}}),
            error("Failed to reveal /no/such/item: no such file or folder"));
  // Only the first recorded line is checked: the one from the accepted open_url, which ran first.
  ASSERT_TRUE(f.wait_until([&] { return opener.opened().size() >= 1; }));
  f.pump(std::chrono::milliseconds(100));
  const auto opened = opener.opened();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.front(), "https://example.com/docs");
}

// The restart goes to the injected callback instead of relaunching the process. Because the flag
// is read right after invoke resolves, the callback must have run before the command answered.
TEST(ProcessPlugin, RestartRelaunches) {
  bool restarted = false;
  FixtureOptions options;
  options.shell.restart = [&] { restarted = true; };
  ShellFixture f(std::move(options));
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.invoke("plugin:process|restart"), ok(nullptr));
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace velloran::testing
