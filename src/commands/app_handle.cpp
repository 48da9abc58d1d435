#include "commands/app_handle.hpp"

namespace velloran {

void Emitter::emit_batch(std::string_view event, EventBatch& batch) {
  if (batch.empty()) return;
  const std::size_t bytes = batch.text().size();
  const std::size_t payloads = batch.size();
  take_batch(event, batch);
  batch.clear();
  batch.reserve(bytes, payloads);
}

void Emitter::take_batch(std::string_view event, EventBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) emit(event, std::string(batch[i]));
}

}  // namespace velloran
