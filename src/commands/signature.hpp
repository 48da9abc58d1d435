// How the catalogue describes a command: its name, where it runs, what it
// touches of the shared state (commands/touches.hpp), and its arguments in
// reading order, each with its kind; and how a call of it becomes steps in
// the call order (commands/call_order.hpp): the arguments read, an optional
// step taken on the call's arrival (OnArrival), then the body in place, or
// for a task its start (OnStart, where it reads what it touches) and the
// task, which delivers the encoded outcome.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/args.hpp"
#include "commands/call_order.hpp"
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

// ---- what a call touches -------------------------------------------------------
//
// A step touches a constant set of the shared state, or one that its call's
// arguments decide: a step that has nothing to read of a state does not
// touch it (an MCP server that names no secret does not read the vault).
//
//   TouchesWhen<reads(Shared::vault), &names_a_secret, TextList<"secretKeys">>{}
//
// touches the vault when `Needs` (given the decoded values of `A...`) says
// so, and nothing otherwise, nor when those arguments do not decode (the
// call is then answered with the argument error and has no effect). It is
// decided where the call arrives, so the arguments it reads must be small.
template <Touches T, auto Needs, typename... A>
struct TouchesWhen {
  static constexpr Touches most = T;
  static Touches of(const Invocation& inv) {
    auto values = decode_arguments<A...>(inv, std::index_sequence_for<A...>{});
    if (!values) return touches_nothing;
    return std::apply([](const auto&... v) { return static_cast<bool>(Needs(v...)); }, *values) ? T : touches_nothing;
  }
};

template <auto T>
constexpr bool is_constant_touches = std::is_same_v<std::remove_cv_t<decltype(T)>, Touches>;

// The most that a step marked `T` may touch, and what one call's step does.
template <auto T>
constexpr Touches most_touched() {
  if constexpr (is_constant_touches<T>) {
    return T;
  } else {
    return decltype(T)::most;
  }
}
template <auto T>
Touches touched_by(const Invocation& inv) {
  if constexpr (is_constant_touches<T>) {
    return T;
  } else {
    return decltype(T)::of(inv);
  }
}

template <typename K, typename... A>
constexpr std::size_t index_of_kind() {
  constexpr std::array<bool, sizeof...(A)> same{std::is_same_v<K, A>...};
  for (std::size_t i = 0; i < same.size(); ++i) {
    if (same[i]) return i;
  }
  return sizeof...(A);
}

// `T` is what the command touches: an in-place command's whole body, a task
// command's start (the task itself is ordered with nothing once it runs).
template <FixedString Name, Runs R, auto T, typename... A>
struct Signature {
  static constexpr std::string_view name = Name.view();
  static constexpr Runs runs = R;
  static constexpr Touches touches = most_touched<T>();
  static Touches touches_of(const Invocation& inv) { return touched_by<T>(inv); }
  using Values = std::tuple<typename A::value_type...>;
  // Where an argument of kind `K` stands among the decoded values.
  template <typename K>
  static constexpr std::size_t index = index_of_kind<K, A...>();
  static std::expected<Values, std::string> decode(const Invocation& inv) {
    return decode_arguments<A...>(inv, std::index_sequence_for<A...>{});
  }
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  Touches touches;  // the most that one of its calls touches
  // Queues a call in the order as the command's steps: reading the
  // arguments, the arrival step if any, the body (in place) or the start
  // and the task, each delivering the outcome when it ends the call; null
  // while the command has no body, so that its name is not found.
  void (*post)(CallOrder&, Invocation&&);
  // The argument error the call would get, if any.
  std::optional<std::string> (*check_arguments)(const Invocation&);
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

// ---- the steps of a call ---------------------------------------------------------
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
template <auto Step, auto T, typename... A>
struct OnArrival {
  static constexpr Touches touches = most_touched<T>();
  static Touches touches_of(const Invocation& inv) { return touched_by<T>(inv); }
  template <typename Sig>
  static auto take(const typename Sig::Values& values) {
    return Step(std::get<Sig::template index<A>>(values)...);
  }
};

// A task command reads what it declares it touches in its start: a step in
// the order, after the arrival step if any, so that no call that arrives
// later and writes that state can change what the task sees (a stream's key,
// a listener taken out of its registry). `Step` takes the values of the
// kinds `A...` and returns what the task takes next (after the arrival
// step's value, if any), ahead of the command's arguments; a `Step` that
// returns an error ends the call with it. The task then waits for nothing.
template <auto Step, typename... A>
struct OnStart {
  template <typename Sig>
  static auto take(const typename Sig::Values& values) {
    return Step(std::get<Sig::template index<A>>(values)...);
  }
};

// A command without such a step; what it gives is nothing.
struct NoStep {
  struct Nothing {};
  template <typename Sig>
  static Nothing take(const typename Sig::Values&) {
    return {};
  }
};

template <typename T>
struct is_arrival : std::false_type {};
template <auto Step, auto T, typename... A>
struct is_arrival<OnArrival<Step, T, A...>> : std::true_type {};
template <typename T>
struct is_start : std::false_type {};
template <auto Step, typename... A>
struct is_start<OnStart<Step, A...>> : std::true_type {};

// The first of `Steps` that `Is` picks, or NoStep.
template <template <typename> typename Is, typename... Steps>
struct pick_step {
  using type = NoStep;
};
template <template <typename> typename Is, typename First, typename... Rest>
struct pick_step<Is, First, Rest...> {
  using type = std::conditional_t<Is<First>::value, First, typename pick_step<Is, Rest...>::type>;
};

template <typename R>
struct expected_value {
  using type = R;
};
template <typename V, typename E>
struct expected_value<std::expected<V, E>> {
  using type = V;
};

template <typename Sig, typename Step>
using step_result = decltype(Step::template take<Sig>(std::declval<const typename Sig::Values&>()));

// What one call carries from step to step.
template <typename Sig, typename Arrival>
struct CallSlot {
  using Nothing = NoStep::Nothing;
  using Arrived = step_result<Sig, Arrival>;

  Invocation inv;
  std::optional<typename Sig::Values> values;
  std::optional<Arrived> arrived;

  // Reads the arguments once; false when the call was answered with the
  // argument error.
  bool decode() {
    if (values) return true;
    auto decoded = Sig::decode(inv);
    if (!decoded) {
      inv.respond(message_outcome(decoded.error()));
      return false;
    }
    values.emplace(std::move(*decoded));
    return true;
  }
};

// Runs `step` of the call; one that breaks down answers the call with
// unexpected_failure (a step answers its call only as its last act).
template <typename Sig, typename Slot, typename Step>
bool guarded_step(Slot& slot, Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    slot.inv.respond(unexpected_failure(Sig::name, &e));
  } catch (...) {
    slot.inv.respond(unexpected_failure(Sig::name, nullptr));
  }
  return false;
}

// The body with what the steps before it gave, then the arguments.
template <typename Sig, auto Body, typename Slot, typename... Started>
void deliver_body(Slot& slot, Started&&... started) {
  deliver<Sig>(slot.inv, [&] {
    return std::apply(
        [&](auto&&... v) {
          if constexpr (std::is_same_v<typename Slot::Arrived, typename Slot::Nothing>) {
            return encode_outcome(Body(std::forward<Started>(started)..., std::move(v)...));
          } else {
            return encode_outcome(Body(std::move(*slot.arrived), std::forward<Started>(started)..., std::move(v)...));
          }
        },
        std::move(*slot.values));
  });
}

template <typename Sig, auto Body, typename Arrival, typename Start>
CallStep command_step(std::shared_ptr<CallSlot<Sig, Arrival>> slot, Touches touches) {
  if constexpr (Sig::runs != Runs::task) {
    return CallStep{touches,
                    [slot] {
                      return guarded_step<Sig>(*slot, [&] {
                        if (slot->decode()) deliver_body<Sig, Body>(*slot);
                        return false;
                      });
                    },
                    Sig::runs == Runs::at_once};
  } else if constexpr (std::is_same_v<Start, NoStep>) {
    // Hands the task to the pool, where it reads its arguments unless its
    // arrival step did.
    return CallStep{touches,
                    [slot] {
                      TaskPool::shared().spawn([slot] {
                        guarded_step<Sig>(*slot, [&] {
                          if (slot->decode()) deliver_body<Sig, Body>(*slot);
                          return false;
                        });
                      });
                      return false;
                    },
                    true};
  } else {
    return CallStep{touches, [slot] {
                      return guarded_step<Sig>(*slot, [&] {
                        if (!slot->decode()) return false;
                        auto started = Start::template take<Sig>(*slot->values);
                        using Started = decltype(started);
                        if constexpr (is_expected<Started>::value) {
                          if (!started) {
                            slot->inv.respond(Outcome{false, write_json(to_error(started.error()))});
                            return false;
                          }
                          TaskPool::shared().spawn([slot, value = std::move(*started)]() mutable {
                            deliver_body<Sig, Body>(*slot, std::move(value));
                          });
                        } else {
                          TaskPool::shared().spawn([slot, value = std::move(started)]() mutable {
                            deliver_body<Sig, Body>(*slot, std::move(value));
                          });
                        }
                        return false;
                      });
                    }};
  }
}

template <typename Sig, auto Body, typename Arrival, typename Start>
void post_call(CallOrder& order, Invocation&& inv) {
  // What the steps touch is decided before the call moves into its slot.
  const Touches touches = Sig::touches_of(inv);
  if constexpr (std::is_same_v<Arrival, NoStep>) {
    auto slot = std::make_shared<CallSlot<Sig, Arrival>>(std::move(inv));
    order.post(command_step<Sig, Body, Arrival, Start>(std::move(slot), touches));
  } else {
    const Touches arrival_touches = Arrival::touches_of(inv);
    auto slot = std::make_shared<CallSlot<Sig, Arrival>>(std::move(inv));
    CallStep arrive{arrival_touches, [slot] {
                      return guarded_step<Sig>(*slot, [&] {
                        if (!slot->decode()) return false;
                        slot->arrived.emplace(Arrival::template take<Sig>(*slot->values));
                        return true;
                      });
                    }};
    order.post(std::move(arrive), command_step<Sig, Body, Arrival, Start>(std::move(slot), touches));
  }
}

template <typename Sig>
std::optional<std::string> check_arguments(const Invocation& inv) {
  auto values = Sig::decode(inv);
  if (values) return std::nullopt;
  return values.error();
}

// A command and its body, with its arrival step (OnArrival) and, for a task
// that touches shared state, its start (OnStart), in any order.
template <typename Sig, auto Body, typename... Steps>
constexpr CommandEntry bound() {
  using Arrival = typename pick_step<is_arrival, Steps...>::type;
  using Start = typename pick_step<is_start, Steps...>::type;
  static_assert(std::is_same_v<Start, NoStep> || Sig::runs == Runs::task, "only a task has a start of its own");
  static_assert(Sig::runs != Runs::task || Sig::touches == touches_nothing || !std::is_same_v<Start, NoStep>,
                "a task reads what it touches in its start");
  return CommandEntry{Sig::name, Sig::runs, Sig::touches, &post_call<Sig, Body, Arrival, Start>, &check_arguments<Sig>};
}

template <typename Sig>
constexpr CommandEntry unbound() {
  return CommandEntry{Sig::name, Sig::runs, Sig::touches, nullptr, &check_arguments<Sig>};
}

}  // namespace velloran
