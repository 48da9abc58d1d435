// The page's resources: handles that an operation returned and
// "plugin:resources|close" releases. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace velloran {

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> resource) {
    const std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
  }
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    const auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  bool close(std::uint32_t rid) { return items_.erase(rid) > 0; }

 private:
  std::map<std::uint32_t, std::shared_ptr<void>> items_;
  std::uint32_t next_ = 1;
};

}  // namespace velloran
