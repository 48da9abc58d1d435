// What a command body may use of the application that made the call: an
// event emitter and the application's folders. The dispatcher supplies it;
// it is never taken from the page's arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velloran {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Broadcasts one event to every web view. `payload` is JSON text. Delivery
  // failures are dropped: the caller is never told. Callable from any thread.
  virtual void emit(std::string_view event, std::string payload) = 0;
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
