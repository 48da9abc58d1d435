// How the catalogue describes a command: its name, where it runs, and its
// arguments in reading order, each with its kind. A command's routine reads
// the arguments, calls the body and delivers the encoded outcome.
#pragma once

#include <algorithm>
#include <exception>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "commands/args.hpp"
#include "commands/invocation.hpp"
#include "commands/records.hpp"
#include "commands/reply.hpp"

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
  // Reads the arguments, runs the body and delivers the outcome; null while
  // the command has no body, so that its name is not found.
  void (*routine)(Invocation&&);
  // The argument error the call would get, if any.
  std::optional<std::string> (*check_arguments)(const Invocation&);
};

// The answer when a body breaks down instead of returning (out of memory, a
// library that threw): the call still gets its one answer.
Outcome unexpected_failure(std::string_view command, const std::exception* what);

template <typename Sig, auto Body>
void run_command(Invocation&& inv) {
  Outcome out;
  try {
    auto values = Sig::decode(inv);
    out = values ? std::apply([](auto&&... v) { return encode_outcome(Body(std::move(v)...)); }, std::move(*values))
                 : message_outcome(values.error());
  } catch (const std::exception& e) {
    out = unexpected_failure(Sig::name, &e);
  } catch (...) {
    out = unexpected_failure(Sig::name, nullptr);
  }
  inv.respond(std::move(out));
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

template <typename Sig>
constexpr CommandEntry unbound() {
  return CommandEntry{Sig::name, Sig::runs, nullptr, &check_arguments<Sig>};
}

}  // namespace velloran
