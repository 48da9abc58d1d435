// How the catalogue describes a command: its name, where it runs, what it
// touches of the shared state (commands/touches.hpp), and its arguments in
// reading order, each with its kind. A command's routine reads the
// arguments, calls the body and delivers the encoded outcome. A command may
// also declare a step taken on its call's arrival (OnArrival), with what
// that step touches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/args.hpp"
#include "commands/invocation.hpp"
#include "commands/reply.hpp"
#include "commands/touches.hpp"
#include "util/task_pool.hpp"

namespace velloran {

// In place: the call is answered by the command itself, on a worker once
// the calls it waits for have ended. At once: in place too, for a body that
// cannot wait on anything (a registry operation), which therefore runs
// right where its call arrives whenever nothing it touches is held, and on
// the worker that ends the last call it waits for otherwise. Task: the
// command goes on to the task pool, its outcome to come whenever it ends.
enum class Runs { in_place, at_once, task };

template <std::size_t N>
struct FixedString {
  char chars[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// ---- argument kinds --------------------------------------------------------

template <FixedString Key>
struct Text {
  using value_type = std::string;
  static auto read(const ArgReader& r, const Invocation&) { return r.text(Key.view()); }
};
template <FixedString Key>
struct TextList {
  using value_type = std::vector<std::string>;
  static auto read(const ArgReader& r, const Invocation&) { return r.text_list(Key.view()); }
};
template <FixedString Key>
struct OptionalText {
  using value_type = std::optional<std::string>;
  static auto read(const ArgReader& r, const Invocation&) { return r.optional_text(Key.view()); }
};
template <FixedString Key>
struct OptionalPort {
  using value_type = std::optional<std::uint16_t>;
  static auto read(const ArgReader& r, const Invocation&) { return r.optional_port(Key.view()); }
};
template <FixedString Key>
struct OptionalCount {
  using value_type = std::optional<std::uint64_t>;
  static auto read(const ArgReader& r, const Invocation&) { return r.optional_count(Key.view()); }
};
template <FixedString Key>
struct TextMapArg {
  using value_type = TextMap;
  static auto read(const ArgReader& r, const Invocation&) { return r.text_map(Key.view()); }
};
template <FixedString Key, typename R, auto Decode>
struct Record {
  using value_type = R;
  static auto read(const ArgReader& r, const Invocation&) { return r.record<R>(Key.view(), Decode); }
};
template <FixedString Key, typename R, auto Decode>
struct OptionalRecord {
  using value_type = std::optional<R>;
  static auto read(const ArgReader& r, const Invocation&) { return r.optional_record<R>(Key.view(), Decode); }
};
// The calling application's handle; never read from the arguments.
struct App {
  using value_type = std::reference_wrapper<AppHandle>;
  static std::expected<value_type, std::string> read(const ArgReader&, const Invocation& inv) {
    return std::ref(*inv.app);
  }
};

// ---- signatures ------------------------------------------------------------

template <typename... A, std::size_t... I>
std::expected<std::tuple<typename A::value_type...>, std::string> decode_arguments(const Invocation& inv,
                                                                                   std::index_sequence<I...>) {
  const ArgReader reader(inv.command, inv.args);
  std::tuple<std::optional<typename A::value_type>...> slots;
  std::string error;
  // Left to right, stopping at the first argument that fails.
  const bool ok = ([&] {
    auto v = A::read(reader, inv);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    std::get<I>(slots).emplace(std::move(*v));
    return true;
  }() && ...);
  if (!ok) return std::unexpected(std::move(error));
  return std::tuple<typename A::value_type...>(std::move(*std::get<I>(slots))...);
}

// `T` is what the command touches: an in-place command's whole body, a task
// command's start (the task itself is ordered with nothing once it runs).
template <FixedString Name, Runs R, Touches T, typename... A>
struct Signature {
  static constexpr std::string_view name = Name.view();
  static constexpr Runs runs = R;
  static constexpr Touches touches = T;
  static auto decode(const Invocation& inv) { return decode_arguments<A...>(inv, std::index_sequence_for<A...>{}); }
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  Touches touches;
  // Reads the arguments, runs the body (after the arrival step, if any) and
  // delivers the outcome, on the calling thread; null while the command has
  // no body, so that its name is not found.
  void (*routine)(Invocation&&);
  // The argument error the call would get, if any.
  std::optional<std::string> (*check_arguments)(const Invocation&);
  // For a command with an arrival step (OnArrival): decodes every argument
  // and takes the step, then returns the rest of the command (its body in
  // place, or its task), or nothing when the call was answered already;
  // null for every other.
  Task (*arrival)(Invocation&&) = nullptr;
  Touches arrival_touches;
};

// The answer when a body breaks down instead of returning (out of memory, a
// library that threw): the call still gets its one answer.
Outcome unexpected_failure(std::string_view command, const std::exception* what);

// Delivers the outcome that `make` returns; a body that breaks down gets
// unexpected_failure.
template <typename Sig, typename Make>
void deliver(Invocation& inv, Make&& make) {
  Outcome out;
  try {
    out = make();
  } catch (const std::exception& e) {
    out = unexpected_failure(Sig::name, &e);
  } catch (...) {
    out = unexpected_failure(Sig::name, nullptr);
  }
  inv.respond(std::move(out));
}

// Decodes the arguments, hands them to `call` and delivers what it returns,
// encoded.
template <typename Sig, typename Call>
void answer(Invocation& inv, Call&& call) {
  deliver<Sig>(inv, [&] {
    auto values = Sig::decode(inv);
    return values ? std::apply([&](auto&&... v) { return encode_outcome(call(std::move(v)...)); }, std::move(*values))
                  : message_outcome(values.error());
  });
}

template <typename Sig, auto Body>
void run_command(Invocation&& inv) {
  answer<Sig>(inv, [](auto&&... v) { return Body(std::move(v)...); });
}

// ---- arrival steps -----------------------------------------------------------
//
// A command may declare a step that is taken when its call arrives, in
// arrival order with the calls that touch what the step touches, before the
// rest of the command waits for what the command itself touches. What the
// step does is therefore seen by every call that arrives after it, however
// long the command then waits or runs: a stream registers its request id
// there, so that a cancel sent right after the stream's call always finds
// it, even while the stream's task waits to start behind a write to the
// vault.
//
//   bound<LlmProxyStream, &llm_proxy_stream,
//         OnArrival<&register_stream, writes(Shared::streams), Text<"requestId">>>()
//
// Every argument of the command is decoded first: a call whose arguments do
// not all decode is answered with the argument error and takes no step.
// `Step` then takes the values of the kinds `A...` (among the command's own)
// and returns what the body takes as its first parameter, ahead of the
// command's arguments. The step must not wait on what the command does not
// declare it touches (a registry entry, or a read of the state it names).
template <auto Step, Touches T, typename... A>
struct OnArrival {
  static constexpr Touches touches = T;
  using value_type = std::invoke_result_t<decltype(Step), typename A::value_type&&...>;

  static value_type take(const Invocation& inv) {
    auto values = decode_arguments<A...>(inv, std::index_sequence_for<A...>{});
    if (!values) throw std::logic_error("the arrival step's arguments are not the command's");
    return std::apply([](auto&&... v) { return Step(std::move(v)...); }, std::move(*values));
  }
};

template <typename Sig, auto Body, typename Arrival>
Task arrive(Invocation&& inv) {
  try {
    auto values = Sig::decode(inv);
    if (!values) {
      inv.respond(message_outcome(values.error()));
      return nullptr;
    }
    auto arrived = Arrival::take(inv);
    return [arrived = std::move(arrived), values = std::move(*values), inv = std::move(inv)]() mutable {
      deliver<Sig>(inv, [&] {
        return std::apply([&](auto&&... v) { return encode_outcome(Body(std::move(arrived), std::move(v)...)); },
                          std::move(values));
      });
    };
  } catch (const std::exception& e) {
    inv.respond(unexpected_failure(Sig::name, &e));
  } catch (...) {
    inv.respond(unexpected_failure(Sig::name, nullptr));
  }
  return nullptr;
}

template <typename Sig, auto Body, typename Arrival>
void run_arriving_command(Invocation&& inv) {
  if (Task rest = arrive<Sig, Body, Arrival>(std::move(inv))) rest();
}

template <typename Sig>
std::optional<std::string> check_arguments(const Invocation& inv) {
  auto values = Sig::decode(inv);
  if (values) return std::nullopt;
  return values.error();
}

template <typename Sig, auto Body>
constexpr CommandEntry bound() {
  return CommandEntry{Sig::name, Sig::runs, Sig::touches, &run_command<Sig, Body>, &check_arguments<Sig>, nullptr, {}};
}

// A command with an arrival step.
template <typename Sig, auto Body, typename Arrival>
constexpr CommandEntry bound() {
  return CommandEntry{Sig::name,
                      Sig::runs,
                      Sig::touches,
                      &run_arriving_command<Sig, Body, Arrival>,
                      &check_arguments<Sig>,
                      &arrive<Sig, Body, Arrival>,
                      Arrival::touches};
}

template <typename Sig>
constexpr CommandEntry unbound() {
  return CommandEntry{Sig::name, Sig::runs, Sig::touches, nullptr, &check_arguments<Sig>, nullptr, {}};
}

}  // namespace velloran
