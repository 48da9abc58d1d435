// Native dialogs: message boxes and the open, save and folder choosers. The
// page's window.alert shows a message box without waiting for it; its
// window.confirm calls an operation that no grant opens, so it is refused.
#include <memory>

#include "glib/handles.hpp"
#include "shell/plugins.hpp"

namespace velloran {
namespace {

constexpr std::string_view kPageScript = R"JS(
(function () {
  var internals = window.__VELLORAN_INTERNALS__;
  if (!internals) return;
  window.alert = function (message) {
    internals.invoke('plugin:dialog|message', { message: String(message === undefined ? '' : message) })
      .catch(function () {});
  };
  window.confirm = function (message) {
    return internals.invoke('plugin:dialog|confirm', { message: String(message === undefined ? '' : message) });
  };
})();
)JS";

// The kinds "warning" and "error" get their own icon; any other text, or no kind at all, gives an
// information box.
GtkMessageType message_type(const std::optional<std::string>& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// A message box; `question` adds a second button and answers whether the
// first was chosen.
void message_box(OpCall&& call, bool question) {
  // Every argument is checked before a widget exists, so a bad one rejects the call without
  // showing anything; only "message" is required.
  OpArgs a(call);
  auto message = a.text("message");
  if (!message) return call.reply.reject(message.error());
  auto title = a.optional_text("title");
  if (!title) return call.reply.reject(title.error());
  auto kind = a.optional_text("kind");
  if (!kind) return call.reply.reject(kind.error());
  auto ok_label = a.optional_text("okLabel");
  if (!ok_label) return call.reply.reject(ok_label.error());
  auto cancel_label = a.optional_text("cancelLabel");
  if (!cancel_label) return call.reply.reject(cancel_label.error());

  // The dialog starts without buttons so that the caller's labels can be added below, and the
  // message goes in as the argument of "%s" so that a percent sign in it is shown as text.
  GtkWidget* dialog = gtk_message_dialog_new(call.window->gtk, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(*kind),
                                             GTK_BUTTONS_NONE, "%s", message->c_str());
  // With no title given, the package name from the application context is used.
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(call.shell->context().package.name).c_str());
  if (question) {
    // Only a question gets a cancel button; it is added before OK so that it stands first.
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->value_or("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->value_or("_OK").c_str(), GTK_RESPONSE_OK);
  // Enter chooses OK.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The reply moves to the heap because the call returns before the user answers; the deleter
  // passed with the handler frees it once the dialog's handler goes.
  auto* pending = new CallReply(std::move(call.reply));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        // Any response other than OK, closing the box included, resolves false, and a plain
        // message also answers with a boolean.
        static_cast<CallReply*>(p)->resolve(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<CallReply*>(p); }, G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
}

// Filters: [{"name": "Workflow", "extensions": ["corvek.json", "json"]}].
std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const OpArgs& a) {
  // A missing "filters" means no filters; anything else must be a list. The first bad filter stops
  // the loop, and the caller then discards the dialog.
  const Json& filters = a.member("filters");
  if (filters.is_null()) return {};
  if (!filters.is_array()) return std::unexpected(a.error("filters", invalid_type(filters, kExpectList)));
  for (const Json& f : filters) {
    const auto name = f.is_object() ? f.find("name") : f.end();
    const auto extensions = f.is_object() ? f.find("extensions") : f.end();
    if (!f.is_object() || name == f.end() || !name->is_string() || extensions == f.end() || !extensions->is_array()) {
      return std::unexpected(a.error("filters", "each filter needs a name and a list of extensions"));
    }
    const auto filter = glib::sink(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), name->get_ref<const std::string&>().c_str());
    for (const Json& ext : *extensions) {
      if (!ext.is_string()) return std::unexpected(a.error("filters", invalid_type(ext, kExpectText)));
      const std::string& e = ext.get_ref<const std::string&>();
      // "json" becomes the pattern "*.json", "corvek.json" becomes "*.corvek.json", and "*" stays
      // "*", which matches every file.
      gtk_file_filter_add_pattern(filter.get(), (e == "*" ? std::string("*") : "*." + e).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter.get());
  }
  return {};
}

// A proposed path: an existing folder, or a file name with or without a
// folder in front.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  // Errors land in `ec`, so a missing or unreadable path counts as not a folder instead of
  // throwing.
  std::error_code ec;
  const std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  // For "/home/u/docs/report.txt" the chooser opens in "/home/u/docs" when that folder exists; a
  // bare "report.txt" has no parent and leaves the folder as it was.
  if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  }
  // Saving always proposes the file name, while opening preselects the file only if it already
  // exists.
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (std::filesystem::exists(p, ec)) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

void file_dialog(OpCall&& call, bool saving) {
  OpArgs a(call);
  auto title = a.optional_text("title");
  if (!title) return call.reply.reject(title.error());
  auto default_path = a.optional_text("defaultPath");
  if (!default_path) return call.reply.reject(default_path.error());
  auto multiple = a.optional_bool("multiple");
  if (!multiple) return call.reply.reject(multiple.error());
  auto directory = a.optional_bool("directory");
  if (!directory) return call.reply.reject(directory.error());

  // "directory" has no effect when saving, and neither does "multiple" (see below).
  const bool folder = !saving && directory->value_or(false);
  const GtkFileChooserAction action = saving   ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* default_title = saving ? "Save File" : folder ? "Choose Folder" : "Open File";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title->value_or(default_title).c_str(), call.window->gtk, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL,
                                                  saving   ? "_Save"
                                                  : folder ? "_Select"
                                                           : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Unlike the message box, a file chooser is modal.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
  gtk_file_chooser_set_select_multiple(chooser, !saving && multiple->value_or(false));
  // Keeping the chooser local means every chosen entry is a local file name.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Folder choosers take no filters. A filter error destroys the dialog before it is ever shown.
  if (!folder) {
    if (auto filters = add_filters(chooser, a); !filters) {
      gtk_widget_destroy(dialog);
      return call.reply.reject(filters.error());
    }
  }
  // The outer check passed above; this tests whether a path was given at all.
  if (*default_path) apply_default_path(chooser, **default_path, saving);

  struct Pending {
    CallReply reply;
    bool many;
  };
  // `many` repeats the multiple-selection setting, so the reply's shape matches what the chooser
  // allowed.
  auto* pending = new Pending{std::move(call.reply), !saving && multiple->value_or(false)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* state = static_cast<Pending*>(p);
        // Cancelling or closing resolves null.
        Json chosen = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          Json list = Json::array();
          for (GSList* f = files; f != nullptr; f = f->next) list.push_back(static_cast<const char*>(f->data));
          g_slist_free_full(files, g_free);
          // With `many` the answer is a list of paths; otherwise it is the first path, or null
          // when the chooser returned none.
          if (state->many) {
            chosen = std::move(list);
          } else if (!list.empty()) {
            chosen = list[0];
          }
        }
        state->reply.resolve(chosen);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
}

}  // namespace

// "ask" and "confirm" both show the two-button box. "message" shows only OK, yet it still answers
// with a boolean.
Plugin dialog_plugin() {
  Plugin p{"dialog", {}, std::string(kPageScript), {}};
  p.operations["message"] = [](OpCall&& call) { message_box(std::move(call), false); };
  p.operations["ask"] = [](OpCall&& call) { message_box(std::move(call), true); };
  p.operations["confirm"] = [](OpCall&& call) { message_box(std::move(call), true); };
  p.operations["open"] = [](OpCall&& call) { file_dialog(std::move(call), false); };
  p.operations["save"] = [](OpCall&& call) { file_dialog(std::move(call), true); };
  return p;
}

}  // namespace velloran
