// The one answer to a page's call, made on the main thread.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "glib/handles.hpp"
#include "util/json.hpp"

namespace velloran {

// Deliver exactly once, on the main thread; an answer never given rejects the
// page's promise when the page goes away.
class CallReply {
 public:
  CallReply() = default;
  // Takes a reference to both: the reply's value is made in the context of
  // the message it answers.
  CallReply(WebKitScriptMessageReply* reply, JSCContext* context);

  // JSON text of the reply value or of the error value.
  void resolve_json(std::string_view json);
  void reject_json(std::string_view json);
  void resolve(const Json& value);
  void reject(std::string_view message);

 private:
  void send(char tag, std::string_view json);
  // Declared first, released last: the reply goes before its context.
  glib::ObjectPtr<JSCContext> context_;
  glib::FreePtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
};

}  // namespace velloran
