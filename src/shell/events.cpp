#include "shell/events.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "glib/handles.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

// The largest buffers kept for the next batch; past these a burst's memory
// goes back.
constexpr std::size_t kKeptQueueItems = 64 * 1024;
constexpr std::size_t kKeptBufferBytes = 4 * 1024 * 1024;

// `text` as the inside of a single-quoted script string. JSON text needs
// only these: its own strings hold no raw control characters, but their
// escapes carry backslashes, and U+2028 and U+2029 may stand in it raw.
void append_js_string_content(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + text.size() / 8);
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string_view escape;
    if (c == '\\') {
      escape = "\\\\";
    } else if (c == '\'') {
      escape = "\\'";
    } else if (c == '\n') {
      escape = "\\n";
    } else if (c == '\r') {
      escape = "\\r";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      escape = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      continue;
    }
    out.append(text, plain, i - plain);
    out += escape;
    if (escape.size() == 6) i += 2;
    plain = i + 1;
  }
  out.append(text, plain);
}

}  // namespace

bool EventHub::valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

void EventHub::emit(std::string event, std::string payload) {
  enqueue(Item{Item::Kind::broadcast, {}, std::move(event), std::move(payload), {}, {}});
}

void EventHub::emit_batch(std::string event, EventBatch& batch) {
  if (batch.empty()) return;
  Item item{Item::Kind::broadcast, {}, std::move(event), {}, {}, {}};
  std::swap(item.batch, batch);  // the emitter's buffers come along; it writes its next batch anew
  enqueue(std::move(item));
}

void EventHub::emit_to(std::string target, std::string event, std::string payload) {
  enqueue(Item{Item::Kind::targeted, std::move(target), std::move(event), std::move(payload), {}, {}});
}

void EventHub::send(const ChannelTarget& channel, std::string message) {
  enqueue(Item{Item::Kind::channel, {}, {}, std::move(message), channel, {}});
}

ChannelTarget EventHub::channel(std::uint64_t view_id, std::uint64_t callback) const {
  const auto view = views_.find(view_id);
  return ChannelTarget{view_id, view != views_.end() ? view->second.page : 0, callback};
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
  views_[view_id] = View{view, std::move(label), 0, false, {}, {}};
}

void EventHub::detach(std::uint64_t view_id) {
  page_changed(view_id);
  views_.erase(view_id);
}

void EventHub::page_changed(std::uint64_t view_id) {
  // What was on its way belongs to the old page, and so do its channels.
  if (const auto view = views_.find(view_id); view != views_.end()) {
    view->second.pending.clear();
    ++view->second.page;
  }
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
  // The queue's two buffers trade places, so that neither grows anew for
  // every burst.
  std::vector<Item>& items = spare_;
  {
    std::lock_guard lock(mutex_);
    items.swap(queue_);
    scheduled_ = false;
  }
  auto start = [](View& view, std::uint64_t callback) {
    if (!view.pending.empty()) view.pending += ',';
    fmt::format_to(std::back_inserter(view.pending), "[{},", callback);
  };
  std::string_view named;  // the event whose name event_json holds
  std::string event_json;
  for (const Item& item : items) {
    if (item.kind == Item::Kind::channel) {
      const auto view = views_.find(item.channel.view_id);
      if (view != views_.end() && view->second.page == item.channel.page) {
        start(view->second, item.channel.callback);
        view->second.pending += item.json;
        view->second.pending += ']';
      }
      continue;
    }
    const auto it = listeners_.find(item.event);
    if (it == listeners_.end()) continue;
    if (event_json.empty() || named != item.event) {
      event_json = write_json(Json(item.event));
      named = item.event;
    }
    auto deliver = [&](std::string_view payload) {
      if (payload.empty()) payload = "null";
      for (const Listener& l : it->second) {
        const auto view = views_.find(l.view_id);
        if (view == views_.end()) continue;
        if (item.kind == Item::Kind::targeted && view->second.label != item.target_or_event &&
            l.target != item.target_or_event) {
          continue;
        }
        start(view->second, l.callback);
        fmt::format_to(std::back_inserter(view->second.pending), R"({{"event":{},"id":{},"payload":{}}}])", event_json,
                       l.event_id, payload);
      }
    };
    if (item.batch.empty()) {
      deliver(item.json);
    } else {
      for (std::size_t i = 0; i < item.batch.size(); ++i) deliver(item.batch[i]);
    }
  }
  items.clear();
  if (items.capacity() > kKeptQueueItems) std::vector<Item>().swap(items);
  for (auto& [view_id, view] : views_) {
    if (!view.busy && !view.pending.empty()) send_pending(view_id, view);
  }
}

void EventHub::send_pending(std::uint64_t view_id, View& view) {
  // The batch goes as the text of one string literal that the page hands to
  // JSON.parse: the web process scans a string far faster than it parses
  // and runs the same data as script.
  std::string& script = view.script;
  script.assign("window.__VELLORAN_INTERNALS__&&window.__VELLORAN_INTERNALS__.deliver('[");
  append_js_string_content(script, view.pending);
  script += "]');void 0;";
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
        const glib::ObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                                         result, nullptr));
        const auto v = sent->hub->views_.find(sent->view_id);
        if (v == sent->hub->views_.end()) return;
        v->second.busy = false;
        if (!v->second.pending.empty()) sent->hub->send_pending(sent->view_id, v->second);
      },
      new Sent{shared_from_this(), view_id});
  // WebKit has its own copy now. A burst's buffers go back once it is over.
  if (script.capacity() > kKeptBufferBytes) std::string().swap(script);
  if (view.pending.capacity() > kKeptBufferBytes) std::string().swap(view.pending);
}

}  // namespace velloran
