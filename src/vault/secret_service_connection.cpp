/*
 * Holds one Secret Service connection over the D-Bus session bus and runs its asynchronous calls
 * on a private GLib main context. connect opens the bus and then the service once, keeping both
 * until close. await_all and call_all start several calls together and attach a timer that cancels
 * them all at the start_clock deadline. They then iterate the context until every callback has
 * filled its slot. Scope must make the context the thread default around these calls, so
 * completions arrive on it. The destructor closes and drains under such a scope before dropping
 * the context.
 */
#include "vault/secret_service_connection.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "vault/secret_service_errors.hpp"

namespace velloran::secret_service {
namespace {

// The destination of every method call that call_all sends.
constexpr const char* kBusName = "org.freedesktop.secrets";

constexpr std::string_view kNoSessionBus = "no D-Bus session bus to reach the Secret Service on";
// The placeholder is filled with the whole timeout, not with what was left of it.
constexpr std::string_view kNoAnswer = "the Secret Service did not answer within {} ms";

void discard_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libsecret must write nothing to standard error: its log domain goes
// nowhere, and its secure memory pool does not warn when it cannot lock pages
// (the pool then falls back to ordinary memory).
void silence_libsecret() {
  // Every Connection calls this, but the handler is set and the flag cleared once per process.
  // When dlsym finds no such symbol it returns null and nothing is written.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("libsecret",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      &discard_log, nullptr);
    if (void* flag = ::dlsym(RTLD_DEFAULT, "egg_secure_warnings")) *static_cast<int*>(flag) = 0;
  });
}

// GLib would start a bus of its own through X11 when no address is known;
// the vault wants the user's session bus or nothing.
bool session_bus_known() {
  // Example: with no address set but a socket at $XDG_RUNTIME_DIR/bus, the bus counts as known.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  // Only a socket counts; a regular file named bus gives false.
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The result is only lent for the callback, so a reference is taken. A non-null slot is what
// await_all's loop waits for, and AsyncResultPtr owns that reference afterwards.
void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  // Removing the source makes the timer fire at most once.
  return G_SOURCE_REMOVE;
}

}  // namespace

Connection::Connection(std::chrono::milliseconds timeout) : timeout_(timeout), context_(g_main_context_new()) {
  silence_libsecret();
}

Connection::~Connection() {
  {
    // Anything still queued after the service and bus are dropped is dispatched while this context
    // is the default, before the context is released.
    Scope scope(*this);
    close();
    scope.drain();
  }
  g_main_context_unref(context_);
}

Connection::Scope::Scope(Connection& connection) : context_(connection.context_) {
  g_main_context_push_thread_default(context_);
}

Connection::Scope::~Scope() { g_main_context_pop_thread_default(context_); }

void Connection::Scope::drain() {
  // Non-blocking: each pass dispatches what is ready, and the loop ends once nothing is pending.
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

void Connection::start_clock() { deadline_ = std::chrono::steady_clock::now() + timeout_; }

std::expected<void, EntryError> Connection::connect() {
  if (service_) return {};
  if (!session_bus_known()) return std::unexpected(no_access_until(kNoSessionBus, kStartAKeyring));
  auto bus_result = await([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, c, cb, data);
  });
  if (!bus_result) return std::unexpected(bus_result.error());
  GError* error = nullptr;
  glib::ObjectPtr<GDBusConnection> bus(g_bus_get_finish(bus_result->get(), &error));
  if (!bus) return std::unexpected(unreachable(take(error)));
  // The shared session connection would end the whole process when the
  // bus goes away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  auto open_result = await([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
  });
  if (!open_result) return std::unexpected(open_result.error());
  glib::ObjectPtr<SecretService> service(secret_service_open_finish(open_result->get(), &error));
  if (!service) return std::unexpected(unreachable(take(error)));
  // Both are kept only after both steps succeed, so a failure leaves the connection closed and the
  // next connect retries from the bus.
  bus_ = std::move(bus);
  service_ = std::move(service);
  return {};
}

void Connection::close() {
  service_.reset();
  bus_.reset();
}

std::chrono::milliseconds Connection::remaining() const {
  // Negative once the deadline has passed; duration_cast truncates, so 0.9 ms left reads as 0 and
  // counts as up.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
}

EntryError Connection::timed_out() const {
  return no_storage_access(fmt::format(fmt::runtime(kNoAnswer), timeout_.count()));
}

std::vector<std::expected<AsyncResultPtr, EntryError>> Connection::await_all(const std::vector<StartCall>& starts) {
  std::vector<std::expected<AsyncResultPtr, EntryError>> out;
  const auto left = remaining();
  // Example: when the clock is already spent, three starts give three timed_out errors and none is
  // sent.
  if (left.count() <= 0) {
    for (std::size_t i = 0; i < starts.size(); ++i) out.emplace_back(std::unexpected(timed_out()));
    return out;
  }
  glib::ObjectPtr<GCancellable> cancellable(g_cancellable_new());
  std::vector<GAsyncResult*> results(starts.size(), nullptr);
  glib::SourcePtr timer(g_timeout_source_new(static_cast<guint>(left.count())));
  g_source_set_callback(timer.get(), &on_deadline, cancellable.get(), nullptr);
  g_source_attach(timer.get(), context_);
  for (std::size_t i = 0; i < starts.size(); ++i) starts[i](cancellable.get(), &on_ready, &results[i]);
  auto done = [&results] { return std::ranges::none_of(results, [](GAsyncResult* r) { return r == nullptr; }); };
  while (!done()) g_main_context_iteration(context_, TRUE);
  // After a cancellation every slot reports timed_out, even calls that answered before the timer
  // fired.
  const bool cancelled = g_cancellable_is_cancelled(cancellable.get());
  for (GAsyncResult* result : results) {
    // Taken in both branches, so each result's reference is released.
    AsyncResultPtr owned(result);
    if (cancelled) {
      out.emplace_back(std::unexpected(timed_out()));
    } else {
      out.emplace_back(std::move(owned));
    }
  }
  return out;
}

std::vector<std::expected<glib::VariantPtr, EntryError>> Connection::call_all(const std::vector<Call>& calls) {
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
  std::vector<glib::VariantPtr> params;
  // Sinks the floating parameters and keeps them alive until every asynchronous call has been
  // started and finished.
  for (const auto& call : calls) params.emplace_back(g_variant_ref_sink(call.parameters));
  // At least 1 ms, so the D-Bus call always gets a positive bound. A spent clock fails in
  // await_all before any call is sent.
  const int timeout_ms = static_cast<int>(std::max<std::int64_t>(1, remaining().count()));
  std::vector<StartCall> starts;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    GVariant* parameters = params[i].get();
    // The call is captured by reference; calls outlives await_all, which runs every start before
    // returning.
    starts.emplace_back([bus, &call, parameters, timeout_ms](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      g_dbus_connection_call(bus, kBusName, call.path, call.interface, call.method, parameters, call.reply_type,
                             G_DBUS_CALL_FLAGS_NONE, timeout_ms, c, cb, data);
    });
  }
  auto results = await_all(starts);
  std::vector<std::expected<glib::VariantPtr, EntryError>> replies;
  for (auto& result : results) {
    if (!result) {
      replies.emplace_back(std::unexpected(result.error()));
      continue;
    }
    GError* error = nullptr;
    glib::VariantPtr reply(g_dbus_connection_call_finish(bus, result->get(), &error));
    if (!reply) {
      replies.emplace_back(std::unexpected(classify(take(error))));
    } else {
      replies.emplace_back(std::move(reply));
    }
  }
  return replies;
}

}  // namespace velloran::secret_service
