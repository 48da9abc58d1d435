// The connection to the Secret Service on the D-Bus session bus, and the
// main context that its asynchronous calls complete on. Every call belongs to
// an operation whose clock `start_clock` starts: calls made after its time is
// up fail at once, and calls still running then are cancelled, so that no
// operation waits longer than the store's timeout.
//
// Not thread-safe: the store runs one operation at a time, with the context
// pushed as the calling thread's default (Scope) meanwhile.
#pragma once

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <expected>
#include <functional>
#include <vector>

#include "glib/handles.hpp"
#include "vault/entry_store.hpp"

namespace velloran::secret_service {

using AsyncResultPtr = glib::ObjectPtr<GAsyncResult>;
// Starts one asynchronous call with the cancellable, callback and data given.
using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// One plain D-Bus method call to the Secret Service; `parameters` is
// floating and taken.
struct Call {
  const char* path;
  const char* interface;
  const char* method;
  GVariant* parameters;
  const GVariantType* reply_type;
};

class Connection {
 public:
  // `timeout` bounds each operation, from its start to its answer.
  explicit Connection(std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Pushes the connection's context as the thread's default for one scope.
  class Scope {
   public:
    explicit Scope(Connection& connection);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Dispatches what arrived since the last operation (signals of the
    // service's proxy).
    void drain();

   private:
    GMainContext* context_;
  };

  // Starts an operation's clock.
  void start_clock();

  // Opens the session bus and the service, unless they are open already.
  std::expected<void, EntryError> connect();
  // Drops the bus and the service: the next operation starts afresh.
  void close();

  SecretService* service() const { return service_.get(); }

  // Starts asynchronous calls together and runs the context until every one
  // completes; when the operation's time is up they are cancelled, which
  // completes them at once.
  std::vector<std::expected<AsyncResultPtr, EntryError>> await_all(const std::vector<StartCall>& starts);

  template <typename Start>
  std::expected<AsyncResultPtr, EntryError> await(Start start) {
    auto results = await_all({StartCall(std::move(start))});
    return std::move(results.front());
  }

  // Plain D-Bus method calls to the Secret Service, sent together; the
  // replies in the order of `calls`.
  std::vector<std::expected<glib::VariantPtr, EntryError>> call_all(const std::vector<Call>& calls);

 private:
  std::chrono::milliseconds remaining() const;
  EntryError timed_out() const;

  const std::chrono::milliseconds timeout_;
  GMainContext* context_;
  std::chrono::steady_clock::time_point deadline_{};
  glib::ObjectPtr<GDBusConnection> bus_;
  glib::ObjectPtr<SecretService> service_;
};

}  // namespace velloran::secret_service
