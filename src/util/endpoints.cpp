/*
 * Keeps a process-wide map of endpoint overrides under one mutex: endpoint reads it and falls back
 * to the compiled address, and override_endpoint writes it, so a later override of a name replaces
 * the earlier one.
 */
#include "util/endpoints.hpp"

#include <map>
#include <mutex>

namespace velloran {
namespace {

struct Overrides {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> urls;
};

Overrides& overrides() {
  // Allocated once and never freed, so calls made during static destruction still find the map.
  static Overrides* o = new Overrides;
  return *o;
}

}  // namespace

std::string endpoint(std::string_view name, std::string_view compiled) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  if (auto it = o.urls.find(name); it != o.urls.end()) return it->second;
  return std::string(compiled);
}

void override_endpoint(std::string name, std::string url) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  o.urls[std::move(name)] = std::move(url);
}

}  // namespace velloran
