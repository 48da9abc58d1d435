// How the catalogue describes a command: its name, where it runs, and its
// arguments in reading order, each with its kind. A command's routine reads
// the arguments, calls the body and delivers the encoded outcome. A task
// command may also declare a step taken on its call's arrival (OnArrival).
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
#include "util/task_pool.hpp"

namespace velloran {

enum class Runs { in_place, task };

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

template <FixedString Name, Runs R, typename... A>
struct Signature {
  static constexpr std::string_view name = Name.view();
  static constexpr Runs runs = R;
  static auto decode(const Invocation& inv) { return decode_arguments<A...>(inv, std::index_sequence_for<A...>{}); }
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  // Reads the arguments, runs the body and delivers the outcome, on the
  // calling thread; null while the command has no body, so that its name is
  // not found.
  void (*routine)(Invocation&&);
  // The argument error the call would get, if any.
  std::optional<std::string> (*check_arguments)(const Invocation&);
  // For a task command with an arrival step (OnArrival): takes the step and
  // returns the rest of the command, to be queued; null for every other.
  Task (*arrival)(Invocation&&) = nullptr;
};

// The answer when a body breaks down instead of returning (out of memory, a
// library that threw): the call still gets its one answer.
Outcome unexpected_failure(std::string_view command, const std::exception* what);

// Decodes the arguments, hands them to `call` and delivers what it returns,
// encoded; a body that breaks down gets unexpected_failure.
template <typename Sig, typename Call>
void answer(Invocation& inv, Call&& call) {
  Outcome out;
  try {
    auto values = Sig::decode(inv);
    out = values ? std::apply([&](auto&&... v) { return encode_outcome(call(std::move(v)...)); }, std::move(*values))
                 : message_outcome(values.error());
  } catch (const std::exception& e) {
    out = unexpected_failure(Sig::name, &e);
  } catch (...) {
    out = unexpected_failure(Sig::name, nullptr);
  }
  inv.respond(std::move(out));
}

template <typename Sig, auto Body>
void run_command(Invocation&& inv) {
  answer<Sig>(inv, [](auto&&... v) { return Body(std::move(v)...); });
}

// ---- arrival steps -----------------------------------------------------------
//
// A task command may declare a step that is taken when its call arrives:
// on the command lane, in arrival order with the in-place commands, before
// its task is queued. What the step does is therefore seen by every call
// that arrives after it, which the task itself cannot promise: a stream
// registers its request id there, so that a cancel sent right after the
// stream's call always finds it, however late the stream's task starts.
//
//   bound<LlmProxyStream, &llm_proxy_stream, OnArrival<&register_stream, Text<"requestId">>>()
//
// `Step` takes the values of the kinds `A...` (read from the call as the
// command's own arguments are) and returns what the task then takes: the
// body's first parameter, ahead of the command's arguments. The step must be
// quick (a registry entry, never a wait on a peer, a child or a store). When
// its arguments do not decode, the step is left out and the task answers
// with the argument error, as the step's kinds are among the command's own.
template <auto Step, typename... A>
struct OnArrival {
  using value_type = std::invoke_result_t<decltype(Step), typename A::value_type&&...>;

  static std::optional<value_type> take(const Invocation& inv) {
    auto values = decode_arguments<A...>(inv, std::index_sequence_for<A...>{});
    if (!values) return std::nullopt;
    return std::apply([](auto&&... v) { return Step(std::move(v)...); }, std::move(*values));
  }
};

template <typename Sig, auto Body, typename Arrival>
Task arrive(Invocation&& inv) {
  std::optional<typename Arrival::value_type> arrived;
  try {
    arrived = Arrival::take(inv);
  } catch (const std::exception& e) {
    return [out = unexpected_failure(Sig::name, &e), inv = std::move(inv)]() mutable { inv.respond(std::move(out)); };
  } catch (...) {
    return
        [out = unexpected_failure(Sig::name, nullptr), inv = std::move(inv)]() mutable { inv.respond(std::move(out)); };
  }
  return [arrived = std::move(arrived), inv = std::move(inv)]() mutable {
    answer<Sig>(inv, [&](auto&&... v) {
      using R = decltype(Body(std::move(*arrived), std::move(v)...));
      if (!arrived) throw std::logic_error("the arrival step's arguments are not the command's");
      return R(Body(std::move(*arrived), std::move(v)...));
    });
  };
}

template <typename Sig, auto Body, typename Arrival>
void run_arriving_command(Invocation&& inv) {
  arrive<Sig, Body, Arrival>(std::move(inv))();
}

template <typename Sig>
std::optional<std::string> check_arguments(const Invocation& inv) {
  auto values = Sig::decode(inv);
  if (values) return std::nullopt;
  return values.error();
}

template <typename Sig, auto Body>
constexpr CommandEntry bound() {
  return CommandEntry{Sig::name, Sig::runs, &run_command<Sig, Body>, &check_arguments<Sig>};
}

// A task command with an arrival step.
template <typename Sig, auto Body, typename Arrival>
constexpr CommandEntry bound() {
  static_assert(Sig::runs == Runs::task, "only a task command has an arrival step: an in-place one runs on arrival");
  return CommandEntry{Sig::name, Sig::runs, &run_arriving_command<Sig, Body, Arrival>, &check_arguments<Sig>,
                      &arrive<Sig, Body, Arrival>};
}

template <typename Sig>
constexpr CommandEntry unbound() {
  return CommandEntry{Sig::name, Sig::runs, nullptr, &check_arguments<Sig>};
}

}  // namespace velloran
