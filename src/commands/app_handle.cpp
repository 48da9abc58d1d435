#include "commands/app_handle.hpp"

#include <algorithm>

namespace velloran {

void Emitter::emit_batch(std::string_view event, EventBatch& batch) {
  if (batch.empty()) return;
  // Room like this batch's, but no more than a full batch and the line that
  // filled it take: one very long line must not make every later batch
  // large.
  constexpr std::size_t kMostBytes = 2 * EventBatch::kFullBytes;
  constexpr std::size_t kMostPayloads = EventBatch::kFullBytes / 16;
  const std::size_t bytes = std::min(batch.text().size(), kMostBytes);
  const std::size_t payloads = std::min(batch.size(), kMostPayloads);
  take_batch(event, batch);
  batch.clear();
  batch.reserve(bytes, payloads);
}

void Emitter::take_batch(std::string_view event, EventBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) emit(event, std::string(batch[i]));
}

}  // namespace velloran
