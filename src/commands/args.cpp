/*
 * Turns a call's JSON arguments into typed values with precise error text. The decode_ functions
 * check one value's kind and range, while member_path, element_path and detail_at build the paths
 * that details name. RecordReader reads the fields of one record and reports a member given twice
 * by asking the parsed document about its JSON pointer; nested hands the same document and a
 * longer path to inner records. ArgReader looks up top-level keys, runs a decoder, and is the only
 * place the "invalid args" prefix is added, so details from every level arrive without it.
 */
#include "commands/args.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/quoted_value.hpp"

namespace velloran {
namespace {

// ASCII letters, digits, underscore and hyphen only; an empty name is not plain, so it gets the
// bracketed form.
bool is_plain_word(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::string member_path(std::string_view parent, std::string_view member) {
  std::string name = quoted_value(member);
  // The plain-word test is made on the member as given, while the written name is the quoted_value
  // form. For parent `headers`, member `x y` gives `headers["x y"]`; with an empty parent it is
  // `["x y"]`.
  if (!is_plain_word(member)) return fmt::format("{}[{}]", parent, write_json(Json(name)));
  // A plain member at the top has no leading dot: `url`, not `.url`.
  if (parent.empty()) return name;
  return fmt::format("{}.{}", parent, name);
}

std::string element_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

std::string detail_at(std::string_view path, std::string_view detail) {
  if (path.empty()) return std::string(detail);
  return fmt::format("`{}`: {}", path, detail);
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::expected<std::string, std::string> decode_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, kExpectText));
  return v.get_ref<const std::string&>();
}

std::expected<std::vector<std::string>, std::string> decode_text_list(const Json& v, std::string_view path) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, kExpectList));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) {
      // Every earlier element was pushed, so out.size() is the failing element's index: the third
      // element of `tags` is named `tags[2]`.
      return std::unexpected(detail_at(element_path(path, out.size()), invalid_type(e, kExpectText)));
    }
    out.push_back(e.get_ref<const std::string&>());
  }
  return out;
}

// The JSON library marks non-negative integers unsigned and counts them as integers too, so
// reaching the second test means a negative integer: -1 is an invalid value, while 1.5 or "3" is
// an invalid type.
std::expected<std::uint64_t, std::string> decode_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, kExpectCount));  // negative
  return std::unexpected(invalid_type(v, kExpectCount));
}

std::expected<std::uint16_t, std::string> decode_port(const Json& v) {
  // 65536 fails the bound and, being an integer, is reported as an invalid value, like -1;
  // anything that is not an integer is an invalid type.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()) {
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, kExpectPort));
  return std::unexpected(invalid_type(v, kExpectPort));
}

std::expected<std::int64_t, std::string> decode_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // Non-negative numbers arrive unsigned: 9223372036854775807 fits, while 9223372036854775808 is
  // an invalid value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected(invalid_value(v, kExpectWholeNumber));
  }
  return std::unexpected(invalid_type(v, kExpectWholeNumber));
}

std::expected<TextMap, std::string> decode_text_map(const Json& v, std::string_view path) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, kExpectObject));
  TextMap out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return std::unexpected(detail_at(member_path(path, k), invalid_type(e, kExpectText)));
    out.emplace(k, e.get_ref<const std::string&>());
  }
  return out;
}

// ---- RecordReader ----------------------------------------------------------

RecordReader::RecordReader(const RecordPlace& place, std::span<const std::string_view> positional)
    : value_(place.value),
      doc_(place.doc),
      pointer_(place.pointer),
      path_(place.path),
      positional_(positional),
      is_argument_(place.is_argument) {}

std::optional<std::string> RecordReader::shape_error() const {
  if (value_.is_object()) return std::nullopt;
  // The record that is the argument itself leaves its name to the argument error, so its details
  // carry no path.
  const std::string_view own = is_argument_ ? std::string_view() : std::string_view(path_);
  // A list may be shorter than the positional fields, the missing ones reading as absent; with two
  // positional fields, a list of three gives "invalid length 3, expected a list of at most 2
  // fields".
  if (value_.is_array() && !positional_.empty()) {
    if (value_.size() > positional_.size()) {
      return detail_at(own, fmt::format("invalid length {}, expected a list of at most {} fields", value_.size(),
                                        positional_.size()));
    }
    return std::nullopt;
  }
  return detail_at(own, invalid_type(value_, positional_.empty() ? kExpectObject : "an object or a list"));
}

std::expected<const Json*, std::string> RecordReader::member(std::string_view field) const {
  if (value_.is_array()) {
    for (std::size_t i = 0; i < positional_.size(); ++i) {
      // A positional field past the list's end is absent, just as a field not in the positional
      // list is.
      if (positional_[i] == field) return i < value_.size() ? &value_[i] : nullptr;
    }
    return nullptr;
  }
  // Any other shape reads as all fields absent; shape_error is what reports it.
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(field);
  if (it == value_.end()) return nullptr;
  // The parsed object holds one value per name, so a repeated member is detected through the
  // document, keyed by its JSON pointer.
  if (doc_.is_repeated(json_pointer_child(pointer_, field))) {
    return std::unexpected(fmt::format("duplicate field `{}`", path_of(field)));
  }
  return &*it;
}

std::expected<std::string, std::string> RecordReader::required_text(std::string_view field) const {
  auto m = member(field);
  if (!m) return std::unexpected(m.error());
  // Only absence gives "missing field"; a null member goes on to decode_text and is reported as an
  // invalid type.
  if (*m == nullptr) return std::unexpected(fmt::format("missing field `{}`", path_of(field)));
  auto t = decode_text(**m);
  if (!t) return std::unexpected(detail_at(path_of(field), t.error()));
  return std::move(*t);
}

std::expected<std::optional<std::string>, std::string> RecordReader::optional_text(std::string_view field) const {
  auto m = member(field);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  auto t = decode_text(**m);
  if (!t) return std::unexpected(detail_at(path_of(field), t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::optional<std::uint64_t>, std::string> RecordReader::optional_u64(std::string_view field) const {
  auto m = member(field);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint64_t>();
  auto n = decode_u64(**m);
  if (!n) return std::unexpected(detail_at(path_of(field), n.error()));
  return std::optional<std::uint64_t>(*n);
}

std::expected<std::optional<std::int64_t>, std::string> RecordReader::optional_i64(std::string_view field) const {
  auto m = member(field);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::int64_t>();
  auto n = decode_i64(**m);
  if (!n) return std::unexpected(detail_at(path_of(field), n.error()));
  return std::optional<std::int64_t>(*n);
}

std::expected<TextMap, std::string> RecordReader::text_map(std::string_view field) const {
  auto m = member(field);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return TextMap{};
  // The kind is checked here so the detail carries the field's path, and null is refused at this
  // point too. Member errors from decode_text_map already name their full path, so they pass
  // through unwrapped.
  if (!(*m)->is_object()) return std::unexpected(detail_at(path_of(field), invalid_type(**m, kExpectObject)));
  return decode_text_map(**m, path_of(field));
}

std::expected<Json, std::string> RecordReader::object(std::string_view field) const {
  auto m = member(field);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return Json::object();
  if (!(*m)->is_object()) return std::unexpected(detail_at(path_of(field), invalid_type(**m, kExpectObject)));
  // The member is returned as a copy of the JSON value.
  return **m;
}

RecordReader RecordReader::nested(const Json& value, std::string_view field,
                                  std::span<const std::string_view> positional) const {
  // Inside a list the child's pointer ends in the field's index, inside an object in its name, so
  // the nested reader's repeated-member checks look at the right place.
  std::string pointer = pointer_;
  if (value_.is_array()) {
    for (std::size_t i = 0; i < positional_.size(); ++i) {
      if (positional_[i] == field) pointer += fmt::format("/{}", i);
    }
  } else {
    pointer = json_pointer_child(pointer_, field);
  }
  // is_argument stays false, so the nested record's shape errors name its path.
  return RecordReader(RecordPlace{value, doc_, std::move(pointer), path_of(field)}, positional);
}

// ---- ArgReader -------------------------------------------------------------

ArgReader::ArgReader(std::string_view command, const Arguments& args) : command_(command) {
  // Any other kind of arguments, a byte payload, leaves doc_ null, and then every lookup fails.
  if (const auto* doc = std::get_if<ParsedJson>(&args)) doc_ = doc;
}

std::string ArgReader::fail(std::string_view key, std::string_view detail) const {
  return argument_error(key, command_, detail);
}

std::expected<const Json*, std::string> ArgReader::lookup(std::string_view key, bool required) const {
  if (doc_ == nullptr) {
    // Even an optional key fails on a byte payload, since there is no document to tell whether it
    // was given.
    return std::unexpected(
        fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                              key)));
  }
  const Json* found = nullptr;
  // Arguments that are not an object hold no keys: required ones are missing, and optional ones
  // are not given.
  if (doc_->value.is_object()) {
    if (auto it = doc_->value.find(key); it != doc_->value.end()) found = &*it;
  }
  if (found == nullptr && required) {
    return std::unexpected(fail(key, missing_key(command_, key)));
  }
  return found;
}

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::unexpected(found.error());
  auto v = decode_text(**found);
  // fail adds the prefix: a number under key `path` of command `open` becomes "invalid args `path`
  // for command `open`: invalid type: …, expected a string".
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::move(*v);
}

std::expected<std::vector<std::string>, std::string> ArgReader::text_list(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::unexpected(found.error());
  // The key serves as the path, so element details read like "`args[1]`: …".
  auto v = decode_text_list(**found, key);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::move(*v);
}

std::expected<TextMap, std::string> ArgReader::text_map(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::unexpected(found.error());
  auto v = decode_text_map(**found, key);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::move(*v);
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::unexpected(found.error());
  // Absent and null both mean not given, the same as in each optional reader below.
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
  auto v = decode_text(**found);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::optional<std::string>(std::move(*v));
}

std::expected<std::optional<std::uint16_t>, std::string> ArgReader::optional_port(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::uint16_t>();
  auto v = decode_port(**found);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::optional<std::uint16_t>(*v);
}

std::expected<std::optional<std::uint64_t>, std::string> ArgReader::optional_count(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::uint64_t>();
  auto v = decode_u64(**found);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::optional<std::uint64_t>(*v);
}

}  // namespace velloran
