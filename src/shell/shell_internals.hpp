// What the shell's parts share behind the Shell class; private to the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "glib/handles.hpp"
#include "shell/shell.hpp"

namespace velloran {

// A secret for the application's own pages, fresh for every shell: a call
// that carries it comes from one of them.
std::string new_call_token();

struct Shell::Internals {
  std::string token = new_call_token();
  // Expires with the shell: what workers post after that is dropped.
  std::shared_ptr<void> alive = std::make_shared<int>(0);
  glib::ObjectPtr<WebKitWebContext> web_context;
  std::shared_ptr<AppHandle> app;
  std::filesystem::path executable;
  bool in_loop = false;
  bool tearing_down = false;
  std::uint64_t next_view_id = 1;

  // What the signals of a window and its view carry.
  struct Binding {
    Shell* shell;
    ShellWindow* window;
  };
  std::vector<std::unique_ptr<Binding>> bindings;

  // A page's call, through the gate (call_gate.cpp). The signal's handler
  // answers true: the call is taken, answered now or later, and no other
  // handler of the signal is run for it.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer binding);
  static void receive_call(JSCValue* value, WebKitScriptMessageReply* reply, const Binding& binding);
  // A new page in a view, and a window gone (shell.cpp).
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer binding);
  static void on_destroy(GtkWidget*, gpointer binding);
};

}  // namespace velloran
