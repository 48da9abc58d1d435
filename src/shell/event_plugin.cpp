// The event family: pages listen to, stop listening to and emit events on
// the event bus, to every page or to one window's.
#include "shell/events.hpp"
#include "shell/plugins.hpp"

namespace velloran {
namespace {

constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// A missing or non-text event is rejected with the error from `text`; a name with characters
// outside the allowed set is rejected with the fixed message above.
std::expected<std::string, std::string> event_name(const OpArgs& a) {
  auto event = a.text("event");
  if (!event) return event;
  if (!EventHub::valid_event_name(*event)) return std::unexpected(std::string(kInvalidEventName));
  return event;
}

// An absent payload comes back from `member` as the null value, so the bus is still given JSON
// text.
std::string payload_text(const OpArgs& a) {
  const Json& payload = a.member("payload");
  return write_json(payload);
}

}  // namespace

Plugin event_plugin() {
  Operations ops;
  // The listener is registered under the calling view, so that view's next page load drops it. The
  // returned id is what the page later passes as "eventId". An empty target means events for any
  // target.
  ops["listen"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    auto handler = a.optional_count("handler");
    if (!handler) return std::unexpected(handler.error());
    if (!*handler) return std::unexpected(a.error("handler", missing_key(c.name, "handler")));
    return c.shell->events().listen(c.window->view_id, std::move(*event), target_label(a.member("target")), **handler);
  });
  ops["unlisten"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    auto id = a.optional_count("eventId");
    if (!id) return std::unexpected(id.error());
    // Without an "eventId" nothing is removed, yet the call still succeeds; only the calling
    // view's listener with that id can go.
    if (*id) c.shell->events().unlisten(c.window->view_id, *event, **id);
    return nullptr;
  });
  ops["emit"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    c.shell->events().emit(std::move(*event), payload_text(a));
    return nullptr;
  });
  ops["emit_to"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    const std::string target = target_label(a.member("target"));
    // A missing target, or one with no label, falls back to a broadcast to every listener.
    if (target.empty()) {
      c.shell->events().emit(std::move(*event), payload_text(a));
    } else {
      c.shell->events().emit_to(target, std::move(*event), payload_text(a));
    }
    return nullptr;
  });
  return Plugin{"event", std::move(ops), {}, {}};
}

}  // namespace velloran
