// What a command body may use of the application that made the call: an
// event emitter and the application's folders. The dispatcher supplies it;
// it is never taken from the page's arguments.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// Payloads of one event, written one after another into one text: a burst
// of events (the lines of one received piece of a stream) is written without
// an allocation per event and handed over in one call.
class EventBatch {
 public:
  // The next payload is appended here, then closed with `end_payload`.
  std::string& text() { return text_; }
  void end_payload() { ends_.push_back(text_.size()); }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Large enough to be sent now rather than grown further: a few hundred
  // kilobytes, far more than one read brings in lines of ordinary length,
  // and little beside the longest line a stream may send.
  static constexpr std::size_t kFullBytes = 256 * 1024;
  bool full() const { return text_.size() >= kFullBytes; }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Empties the batch and keeps its buffers.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void reserve(std::size_t bytes, std::size_t payloads) {
    text_.reserve(bytes);
    ends_.reserve(payloads);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Broadcasts one event to every web view. `payload` is JSON text. Delivery
  // failures are dropped: the caller is never told. Callable from any thread.
  virtual void emit(std::string_view event, std::string payload) = 0;
  // Every payload of `batch` in order, each as `emit` would send it, and
  // nothing of another call in between. The batch is left empty, with room
  // for another of its size (a stream's next batch is most likely alike).
  void emit_batch(std::string_view event, EventBatch& batch);

 protected:
  // Sends the payloads of a batch that is not empty; may take its buffers.
  // An emitter that can take a batch whole overrides it; this one sends
  // them singly.
  virtual void take_batch(std::string_view event, EventBatch& batch);
};

class AppPaths {
 public:
  virtual ~AppPaths() = default;
  // The folder that holds the application's bundled resources.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  // The application's per-user data folder.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
};

class AppHandle : public Emitter, public AppPaths {};

}  // namespace velloran
