/*
 * Sends a page's answer as one string value made in the JavaScript context of the message it
 * answers: the tag, then the JSON text, so resolve_json("42") gives "142".
 */
#include "shell/call_reply.hpp"

#include <string>

namespace velloran {

CallReply::CallReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : context_(JSC_CONTEXT(g_object_ref(context))), reply_(webkit_script_message_reply_ref(reply)) {}

// The page's answer is the JSON text behind a tag: '1' resolves, '0' rejects.
void CallReply::send(char tag, std::string_view json) {
  // A reply that was already sent, or that was default-constructed, holds no handle, so every send
  // after the first does nothing.
  if (!reply_) return;
  std::string text;
  text.reserve(json.size() + 1);
  text += tag;
  text += json;
  const glib::ObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply_.get(), value.get());
  reply_.reset();
  context_.reset();
}

void CallReply::resolve_json(std::string_view json) { send('1', json); }
void CallReply::reject_json(std::string_view json) { send('0', json); }
void CallReply::resolve(const Json& value) { send('1', write_json(value)); }
void CallReply::reject(std::string_view message) { send('0', write_json(Json(message))); }

}  // namespace velloran
