#include "shell/events.hpp"

#include <algorithm>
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
  views_[view_id] = View{view, std::move(label)};
}

void EventHub::detach(std::uint64_t view_id) {
  page_changed(view_id);
  views_.erase(view_id);
}

void EventHub::page_changed(std::uint64_t view_id) {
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
  // One script per web view: deliver([[callback, message], ...]).
  std::map<std::uint64_t, std::string> scripts;
  auto add = [&](std::uint64_t view_id, std::uint64_t callback, std::string_view message) {
    std::string& s = scripts[view_id];
    s += s.empty() ? "window.__VELLORAN_INTERNALS__&&window.__VELLORAN_INTERNALS__.deliver([" : ",";
    s += fmt::format("[{},{}]", callback, message);
  };
  for (const Item& item : items) {
    if (item.kind == Item::Kind::channel) {
      if (views_.contains(item.view_id)) add(item.view_id, item.callback, item.json);
      continue;
    }
    const auto it = listeners_.find(item.event);
    if (it == listeners_.end()) continue;
    const std::string event_json = write_json(Json(item.event));
    for (const Listener& l : it->second) {
      const auto view = views_.find(l.view_id);
      if (view == views_.end()) continue;
      if (item.kind == Item::Kind::targeted && view->second.label != item.target_or_event &&
          l.target != item.target_or_event) {
        continue;
      }
      add(l.view_id, l.callback,
          fmt::format(R"({{"event":{},"id":{},"payload":{}}})", event_json, l.event_id,
                      item.json.empty() ? std::string_view("null") : std::string_view(item.json)));
    }
  }
  for (auto& [view_id, script] : scripts) {
    script += "]);";
    webkit_web_view_evaluate_javascript(views_[view_id].view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace velloran
