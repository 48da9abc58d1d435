/*
 * Runs commands in-process through `invoke_command` for tests. `make_invocation` parses the
 * argument text into an `Invocation` with an app handle and a responder. `invoke` supplies a
 * responder that fulfils a promise, waits for it, and parses the outcome's JSON into a `Result`.
 */
#include "support/invoke.hpp"

#include <future>
#include <stdexcept>

#include "app/catalogue.hpp"

namespace velloran::testing {

Invocation make_invocation(std::string command, std::string_view args_json, std::shared_ptr<AppHandle> app,
                           Responder respond) {
  auto args = parse_json(args_json);
  if (!args) throw std::invalid_argument("test arguments are not JSON: " + args.error());
  Invocation inv;
  inv.command = std::move(command);
  inv.args = std::move(*args);
  // Without an app, a fresh `RecordingApp` records whatever events the command emits.
  inv.app = app ? std::move(app) : std::make_shared<RecordingApp>();
  inv.respond = std::move(respond);
  return inv;
}

Result invoke(const std::string& command, std::string_view args_json, std::shared_ptr<AppHandle> app,
              std::chrono::milliseconds timeout) {
  // The promise is shared with the responder. A task that answers after `invoke` has timed out and
  // thrown therefore still sets a live promise.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  invoke_command(make_invocation(command, args_json, std::move(app),
                                 [promise](Outcome o) { promise->set_value(std::move(o)); }));
  // The wait also covers commands that answer later from a task, not only inline.
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("no outcome for " + command);
  Outcome o = future.get();
  auto parsed = parse_json(o.json);
  if (!parsed) throw std::runtime_error("outcome is not JSON: " + o.json);
  return Result{o.ok, std::move(parsed->value)};
}

}  // namespace velloran::testing
