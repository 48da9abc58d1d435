#include "shell/events.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "util/json.hpp"

namespace velloran {

bool EventHub::valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

void EventHub::emit(std::string event, std::string payload) {
  enqueue(Item{Item::Kind::broadcast, {}, std::move(event), std::move(payload)});
}

void EventHub::emit_to(std::string target, std::string event, std::string payload) {
  enqueue(Item{Item::Kind::targeted, std::move(target), std::move(event), std::move(payload)});
}

void EventHub::send(std::uint64_t view_id, std::uint64_t callback, std::string message) {
  enqueue(Item{Item::Kind::channel, {}, {}, std::move(message), view_id, callback});
}

void EventHub::enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  // One pending flush at a time: whatever arrives before it runs goes in
  // the same batch. The source keeps the hub alive until it has run.
  if (!scheduled_.exchange(true)) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer hub) -> gboolean {
          (*static_cast<std::shared_ptr<EventHub>*>(hub))->flush();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<EventHub>(shared_from_this()),
        [](gpointer hub) { delete static_cast<std::shared_ptr<EventHub>*>(hub); });
  }
}

void EventHub::attach(std::uint64_t view_id, WebKitWebView* view, std::string label) {
  views_[view_id] = View{view, std::move(label), false, {}};
}

void EventHub::detach(std::uint64_t view_id) {
  page_changed(view_id);
  views_.erase(view_id);
}

void EventHub::page_changed(std::uint64_t view_id) {
  // What was on its way belongs to the old page.
  if (const auto view = views_.find(view_id); view != views_.end()) view->second.pending.clear();
  for (auto& [event, list] : listeners_) {
    std::erase_if(list, [&](const Listener& l) { return l.view_id == view_id; });
  }
}

std::uint64_t EventHub::listen(std::uint64_t view_id, std::string event, std::string target, std::uint64_t callback) {
  const std::uint64_t id = next_event_id_++;
  listeners_[std::move(event)].push_back(Listener{view_id, id, callback, std::move(target)});
  return id;
}

void EventHub::unlisten(std::uint64_t view_id, std::string_view event, std::uint64_t event_id) {
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.view_id == view_id && l.event_id == event_id; });
}

void EventHub::flush() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(queue_);
    scheduled_ = false;
  }
  auto add = [&](View& view, std::uint64_t callback, std::string_view message) {
    if (!view.pending.empty()) view.pending += ',';
    fmt::format_to(std::back_inserter(view.pending), "[{},{}]", callback, message);
  };
  for (const Item& item : items) {
    if (item.kind == Item::Kind::channel) {
      if (const auto view = views_.find(item.view_id); view != views_.end()) add(view->second, item.callback, item.json);
      continue;
    }
    const auto it = listeners_.find(item.event);
    if (it == listeners_.end()) continue;
    const std::string event_json = write_json(Json(item.event));
    const std::string_view payload = item.json.empty() ? std::string_view("null") : std::string_view(item.json);
    for (const Listener& l : it->second) {
      const auto view = views_.find(l.view_id);
      if (view == views_.end()) continue;
      if (item.kind == Item::Kind::targeted && view->second.label != item.target_or_event &&
          l.target != item.target_or_event) {
        continue;
      }
      add(view->second, l.callback,
          fmt::format(R"({{"event":{},"id":{},"payload":{}}})", event_json, l.event_id, payload));
    }
  }
  for (auto& [view_id, view] : views_) {
    if (!view.busy && !view.pending.empty()) send_pending(view_id, view);
  }
}

void EventHub::send_pending(std::uint64_t view_id, View& view) {
  std::string script = "window.__VELLORAN_INTERNALS__&&window.__VELLORAN_INTERNALS__.deliver([";
  script += view.pending;
  script += "]);void 0;";
  view.pending.clear();
  view.busy = true;
  struct Sent {
    std::shared_ptr<EventHub> hub;
    std::uint64_t view_id;
  };
  webkit_web_view_evaluate_javascript(
      view.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        const auto v = sent->hub->views_.find(sent->view_id);
        if (v == sent->hub->views_.end()) return;
        v->second.busy = false;
        if (!v->second.pending.empty()) sent->hub->send_pending(sent->view_id, v->second);
      },
      new Sent{shared_from_this(), view_id});
}

}  // namespace velloran
