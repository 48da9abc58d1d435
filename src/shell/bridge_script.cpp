/*
 * Fills a fixed JavaScript template with the message-handler name, the call token and the window
 * label, giving the script that installs window.__VELLORAN_INTERNALS__. The object it installs is
 * frozen and defined non-writable and non-configurable, and the script returns at once when that
 * property already exists, so a second run in the same page changes nothing. A call leaves as JSON
 * text through the named handler, and its answer comes back as a '1' or '0' tag followed by JSON,
 * the form CallReply::send builds. Callbacks live in a map under increasing ids; deliver()
 * rethrows a callback's error from a timer so the rest of the batch still runs.
 */
#include "shell/bridge_script.hpp"

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// The page's side of the bridge. A call is one string message, the JSON text
// {"t": token, "c": name, "a": arguments} (or "b": base64 bytes in place of
// "a"); the answer is a string whose first character says success ("1") or
// failure ("0") and whose rest is the JSON value. Messages for callbacks
// come in batches through deliver(), as the JSON text of an array of
// [callback, message] pairs.
constexpr std::string_view kBridge = R"JS(
(function () {
  'use strict';
  if (window.__VELLORAN_INTERNALS__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.@HANDLER@;
  var token = @TOKEN@;
  var callbacks = new Map();
  var nextId = 1;

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }
  function deliver(text) {
    var batch = JSON.parse(text);
    for (var i = 0; i < batch.length; i++) {
      try {
        runCallback(batch[i][0], batch[i][1]);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  function bytesToBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function invoke(cmd, args) {
    if (!port) return Promise.reject('The desktop shell is not available in this page.');
    var message;
    try {
      if (args instanceof ArrayBuffer) {
        message = JSON.stringify({ t: token, c: cmd, b: bytesToBase64(new Uint8Array(args)) });
      } else if (ArrayBuffer.isView(args)) {
        message = JSON.stringify({ t: token, c: cmd, b: bytesToBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
      } else {
        message = JSON.stringify({ t: token, c: cmd, a: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject('The arguments of ' + cmd + ' cannot be sent: ' + e.message);
    }
    return port.postMessage(message).then(function (answer) {
      var value = answer.length > 1 ? JSON.parse(answer.slice(1)) : null;
      if (answer.charAt(0) === '1') return value;
      throw value;
    });
  }

  // A channel: the shell sends it messages for as long as the page keeps it.
  function Channel(onmessage) {
    var self = this;
    this.onmessage = onmessage || function () {};
    this.id = transformCallback(function (message) { self.onmessage(message); });
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  function listen(event, handler, options) {
    var id = transformCallback(handler);
    var target = options && options.target ? options.target : null;
    return invoke('plugin:event|listen', { event: event, target: target, handler: id }).then(function (eventId) {
      return function () {
        unregisterCallback(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      };
    }, function (error) {
      unregisterCallback(id);
      throw error;
    });
  }
  function once(event, handler, options) {
    var unlisten = null;
    return listen(event, function (e) {
      if (unlisten) unlisten();
      handler(e);
    }, options).then(function (u) { unlisten = u; return u; });
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }

  Object.defineProperty(window, '__VELLORAN_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      deliver: deliver,
      Channel: Channel,
      listen: listen,
      once: once,
      emit: emit,
      emitTo: emitTo,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: @LABEL@ }),
        currentWebview: Object.freeze({ label: @LABEL@, windowLabel: @LABEL@ })
      })
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

}  // namespace

// Both values end up as JavaScript literals. With no token the page sends "t": null, which
// same_token in the call gate rejects because it is not a string, so every call from such a page
// counts as remote.
std::string bridge_script(std::optional<std::string_view> token, std::string_view window_label) {
  // The template is a constexpr view, so the placeholders are replaced in a writable copy.
  std::string script(kBridge);
  // The handler name is spliced in bare, as a property access (handlers.@HANDLER@), so it must be
  // a valid JavaScript identifier, which "velloran" is; quoting it here would break that
  // expression.
  replace_all(script, "@HANDLER@", kBridgeHandler);
  // The JSON text of a string is also a JavaScript string literal, so the token arrives quoted and
  // escaped; the bare literal null leaves `token` null in the page.
  replace_all(script, "@TOKEN@", token ? write_json(Json(*token)) : "null");
  // The label placeholder appears three times in the template, for the window label and both
  // webview fields; a label main becomes "main" in each.
  replace_all(script, "@LABEL@", write_json(Json(window_label)));
  return script;
}

}  // namespace velloran
