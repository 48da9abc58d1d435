// The event bus between the back end and the pages: listeners that pages
// register, and the queue through which events and channel messages reach
// them. Emitting is allowed from any thread; delivery happens on the main
// thread, in batches, one script per web view and batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "commands/app_handle.hpp"

namespace velloran {

// One callback of one page load: a channel's messages go to the page that
// opened it, never to a page the web view shows later.
struct ChannelTarget {
  std::uint64_t view_id = 0;
  std::uint64_t page = 0;  // the view's page load when the channel was opened
  std::uint64_t callback = 0;
};

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // ---- any thread ----
  // Every listener of `event` in every web view; `payload` is JSON text.
  void emit(std::string event, std::string payload);
  // Every payload of `batch` as one broadcast of `event` each, in order; the
  // batch is left empty.
  void emit_batch(std::string event, EventBatch& batch);
  // Only listeners in web views (or windows) labelled `target`, and
  // listeners that asked for that target.
  void emit_to(std::string target, std::string event, std::string payload);
  // A message for a channel; `message` is JSON text. Dropped when the view
  // shows another page by the time it would be delivered.
  void send(const ChannelTarget& channel, std::string message);

  // ---- main thread ----
  void attach(std::uint64_t view_id, WebKitWebView* view, std::string label);
  void detach(std::uint64_t view_id);
  // A new page in the view: its listeners and channels are gone.
  void page_changed(std::uint64_t view_id);
  // The channel `callback` of the page the view shows now.
  ChannelTarget channel(std::uint64_t view_id, std::uint64_t callback) const;
  std::uint64_t listen(std::uint64_t view_id, std::string event, std::string target, std::uint64_t callback);
  void unlisten(std::uint64_t view_id, std::string_view event, std::uint64_t event_id);
  // Delivers what is queued now.
  void flush();

  // Valid event names: letters, digits, "-", "/", ":" and "_".
  static bool valid_event_name(std::string_view name);

 private:
  struct Item {
    enum class Kind { broadcast, targeted, channel } kind;
    std::string target_or_event;  // the target, for targeted items
    std::string event;
    std::string json;
    ChannelTarget channel;
    EventBatch batch;  // a broadcast's payloads, when it has more than `json`
  };
  struct Listener {
    std::uint64_t view_id;
    std::uint64_t event_id;
    std::uint64_t callback;
    std::string target;  // empty: any
  };
  struct View {
    WebKitWebView* view;
    std::string label;
    std::uint64_t page = 0;  // counts the page loads
    // One delivery script at a time per view: what arrives while one runs
    // waits here and goes in the next, so that a burst becomes a few large
    // batches rather than one script per event.
    bool busy = false;
    std::string pending;  // "[callback,message],..."
    std::string script;   // the last delivery's, kept for its capacity
  };

  void enqueue(Item item);
  void send_pending(std::uint64_t view_id, View& view);

  std::mutex mutex_;
  std::vector<Item> queue_;
  std::vector<Item> spare_;  // main thread: the batch being delivered
  std::atomic<bool> scheduled_{false};

  std::map<std::uint64_t, View> views_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  std::uint64_t next_event_id_ = 1;
};

}  // namespace velloran
