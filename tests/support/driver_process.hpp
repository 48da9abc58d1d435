// Runs the headless driver as a child process and talks JSON lines with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velloran::testing {

// The driver executable the build made (from the test environment).
std::string driver_path();

class DriverProcess {
 public:
  // `command`, when given, is what runs in place of the build's driver: its
  // program and the arguments before the driver's options (a copy of the
  // driver run as another user).
  explicit DriverProcess(std::vector<std::string> options = {}, std::vector<std::string> extra_env = {},
                         std::vector<std::string> command = {});
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  void send_line(const std::string& line);
  // Sends {"id": id, "command": command, "args": args}.
  void send(const Json& id, const std::string& command, const Json& args = Json::object());

  // The next output line as JSON, or nothing after `timeout` or at the end.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends a call and waits for the reply line with that id; lines read on
  // the way (events, other replies) are kept in `seen`.
  Json call(const std::string& command, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The driver's process (for a test that stops or kills it).
  pid_t pid() const { return pid_; }

  void close_input();
  // Waits for the driver to exit and returns its exit status.
  int wait();

  std::vector<Json> seen;

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::deque<Json> queued_;
  int next_id_ = 1;
};

}  // namespace velloran::testing
