// Reply encoding: what a body's result becomes in the page.
//
// Bodies return their reply type, or std::expected of it with a message
// (std::string) or a CommandError. Record replies provide
// `OrderedJson to_reply(const Record&)` next to their type, with the members
// in the record's field order; a reply that is large and already made of
// written JSON pieces may provide `std::string write_reply(const Record&)`
// instead, which returns its compact JSON text (and may take the record, to
// finish the text where it lies).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/invocation.hpp"
#include "util/json.hpp"

namespace velloran {

// The reply of a command that has nothing to return: JSON null.
struct Unit {};
inline constexpr Unit unit{};

// JSON text produced by a body; the page receives it as a JSON string and
// parses it itself.
struct JsonText {
  std::string text;
};

inline OrderedJson to_reply(Unit) { return nullptr; }
inline OrderedJson to_reply(bool v) { return v; }
inline OrderedJson to_reply(std::uint64_t v) { return v; }
inline OrderedJson to_reply(const std::string& v) { return v; }
inline OrderedJson to_reply(const JsonText& v) { return v.text; }
inline OrderedJson to_reply(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}
inline OrderedJson to_reply(const std::vector<std::string>& v) { return v; }

// The error forms: a message is a JSON string, a CommandError an object.
inline OrderedJson to_error(const std::string& message) { return message; }
inline OrderedJson to_error(const CommandError& error) { return to_reply(error); }

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <typename T>
std::string reply_json(T&& value) {
  if constexpr (requires {
                  { write_reply(std::forward<T>(value)) } -> std::convertible_to<std::string>;
                }) {
    return write_reply(std::forward<T>(value));
  } else {
    return write_json(to_reply(value));
  }
}

template <typename R>
Outcome encode_outcome(R&& result) {
  if constexpr (is_expected<std::remove_cvref_t<R>>::value) {
    if (result) return Outcome{true, reply_json(*std::forward<R>(result))};
    return Outcome{false, write_json(to_error(result.error()))};
  } else {
    return Outcome{true, reply_json(std::forward<R>(result))};
  }
}

inline Outcome message_outcome(const std::string& message) { return Outcome{false, write_json(to_error(message))}; }

}  // namespace velloran
