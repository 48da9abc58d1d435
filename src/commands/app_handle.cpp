#include "commands/app_handle.hpp"

namespace velloran {

void Emitter::emit_batch(std::string_view event, EventBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) emit(event, std::string(batch[i]));
  batch.clear();
}

}  // namespace velloran
