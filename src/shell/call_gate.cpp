// The call gate: every call a page sends arrives here, is read and bounded,
// takes its origin from the call token and the page's address, and goes to a
// plugin's operation or to the program's own commands if the access table
// admits it.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "commands/dispatch.hpp"
#include "commands/reply.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/shell_internals.hpp"
#include "util/base64.hpp"

namespace velloran {
namespace {

// The largest call a page may send; bigger ones are refused before parsing.
constexpr std::size_t kMaxCallBytes = 64 * 1024 * 1024;

constexpr std::string_view kMalformedCall = "Malformed call: {}";
constexpr std::string_view kCallTooLarge = "Call refused: its {} bytes exceed the limit of {} bytes.";

// The answer to one of the program's own commands. Commands answer from a
// worker, and the web view is the main thread's: the
// answer is normally posted to the GTK loop. A command that answers within a
// moment is answered straight from the call instead, which spares the page
// a second trip through the loop; the wait is far shorter than a frame, so
// a command that takes longer still never holds the window.
class QuickAnswer : public std::enable_shared_from_this<QuickAnswer> {
 public:
  static constexpr auto kWait = std::chrono::microseconds(200);

  explicit QuickAnswer(CallReply reply) : reply_(std::move(reply)) {}

  // From any thread, once.
  void deliver(Outcome outcome) {
    if (on_main_thread()) {
      // A command that ran where its call arrived: nothing to wait for.
      send(reply_, outcome);
      ready_.store(true, std::memory_order_release);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (waiting_) {
        outcome_ = std::move(outcome);
        ready_.store(true, std::memory_order_release);
        return;
      }
    }
    post_to_main([this_ = shared_from_this(), outcome = std::move(outcome)]() { send(this_->reply_, outcome); });
  }

  // On the main thread, right after the call was handed over.
  void await_briefly() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!ready_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      sched_yield();  // the worker may need this very core
    }
    // From here on the answer goes through the GTK loop, unless it has come
    // already.
    std::unique_lock lock(mutex_);
    waiting_ = false;
    if (!outcome_) return;  // it will be posted
    const Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    lock.unlock();
    send(reply_, outcome);
  }

 private:
  static void send(CallReply& reply, const Outcome& outcome) {
    outcome.ok ? reply.resolve_json(outcome.json) : reply.reject_json(outcome.json);
  }
  CallReply reply_;
  std::mutex mutex_;
  bool waiting_ = true;
  std::optional<Outcome> outcome_;
  std::atomic<bool> ready_{false};
};

bool same_token(const Json& token, const std::string& ours) {
  return token.is_string() && token.get_ref<const std::string&>().size() == ours.size() &&
         sodium_memcmp(token.get_ref<const std::string&>().data(), ours.data(), ours.size()) == 0;
}

}  // namespace

std::string new_call_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

gboolean Shell::Internals::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer binding) {
  receive_call(value, reply, *static_cast<const Binding*>(binding));
  return TRUE;
}

void Shell::Internals::receive_call(JSCValue* value, WebKitScriptMessageReply* message_reply, const Binding& binding) {
  Shell& shell = *binding.shell;
  ShellWindow& window = *binding.window;
  CallReply reply(message_reply, jsc_value_get_context(value));
  auto malformed = [&](std::string_view detail) { reply.reject(fmt::format(fmt::runtime(kMalformedCall), detail)); };

  if (!jsc_value_is_string(value)) return malformed("expected the JSON text of a call");
  std::optional<ParsedJson> doc;
  {
    const glib::CharPtr raw(jsc_value_to_string(value));
    const std::string_view text(raw.get());
    const std::size_t limit = shell.options_.max_call_bytes.value_or(kMaxCallBytes);
    if (text.size() > limit) return reply.reject(fmt::format(fmt::runtime(kCallTooLarge), text.size(), limit));
    auto parsed = parse_json(text);
    if (!parsed) return malformed(parsed.error());
    doc = std::move(*parsed);
  }
  if (!doc->value.is_object()) return malformed("expected a JSON object");
  const Json& call = doc->value;
  const auto name_it = call.find("c");
  if (name_it == call.end() || !name_it->is_string()) return malformed("the command name is missing");
  std::string name = name_it->get<std::string>();
  const auto token = call.find("t");
  // A call is local only from the application's own pages: the token is
  // given to them alone, and the view must still show one of them.
  const bool token_ok = token != call.end() && same_token(*token, shell.in_->token);
  const bool local = token_ok && is_app_page(webkit_web_view_get_uri(window.view));
  const CallOrigin origin = local ? CallOrigin::local : CallOrigin::remote;

  Arguments args;
  if (const auto bytes = call.find("b"); bytes != call.end()) {
    auto decoded = bytes->is_string() ? decode_base64_strict(bytes->get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) return malformed("the byte payload is not base64 text");
    args = RawBytes{std::move(*decoded)};
  } else {
    args = take_member(std::move(*doc), "a");
  }

  const AccessTable& table = shell.context_.access;
  if (name.starts_with("plugin:")) {
    if (!has_access(table, name, origin, window.label, window.label)) return reply.reject(not_allowed_by_acl(name));
    const std::string_view rest = std::string_view(name).substr(7);
    const auto bar = rest.find('|');
    const std::string_view plugin_name = rest.substr(0, bar);
    std::string_view op_name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    op_name = op_name.substr(0, op_name.find('|'));
    for (const Plugin& plugin : shell.plugins_) {
      if (plugin.name != plugin_name) continue;
      const auto op = plugin.operations.find(op_name);
      if (op == plugin.operations.end()) break;
      op->second(OpCall{std::move(name), std::move(args), &window, &shell, std::move(reply)});
      return;
    }
    return reply.reject(command_not_found(op_name));
  }

  // The program's own commands: admitted from the application's pages
  // without a grant, refused to every other origin.
  if ((!local || table.app_permissions) && !has_access(table, name, origin, window.label, window.label)) {
    return reply.reject(not_allowed_by_acl(name));
  }
  Invocation inv;
  inv.command = std::move(name);
  inv.args = std::move(args);
  inv.app = shell.in_->app;
  auto answer = std::make_shared<QuickAnswer>(std::move(reply));
  inv.respond = [answer](Outcome outcome) { answer->deliver(std::move(outcome)); };
  if (shell.handler_ == nullptr || !shell.handler_(std::move(inv))) {
    // A declined call is left whole by the handler, so `inv` is still ours.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    return answer->deliver(message_outcome(command_not_found(inv.command)));
  }
  // Whatever else runs: a call that shares nothing with it starts at once.
  answer->await_briefly();
}

}  // namespace velloran
