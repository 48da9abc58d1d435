#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <utility>


#include <fmt/format.h>

#include "util/unicode.hpp"

namespace velloran {
namespace {

// Builds the document like nlohmann's own DOM parser, but records repeated
// members and bounds the nesting depth.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentBuilder(ParsedJson& out) : out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    Json& object = *top.value;
    if (object.contains(k)) {
      out_.repeated_members.push_back(json_pointer_child(pointer_of(stack_.size()), k));
    }
    top.key = k;
    top.slot = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  std::string error() const {
    if (depth_exceeded_) return "recursion limit exceeded";
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string_view text = error_;
    if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != text.npos) {
      text.remove_prefix(close + 2);
    }
    return std::string(text);
  }

 private:
  struct Frame {
    Json* value;
    std::string key;        // current member name, objects only
    Json* slot = nullptr;   // where the next member value goes, objects only
    std::size_t index = 0;  // next element index, arrays only
  };

  Json* place(Json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      ++top.index;
      return &top.value->back();
    }
    *top.slot = std::move(v);
    return top.slot;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kJsonDepthLimit) {
      depth_exceeded_ = true;
      return false;
    }
    Json* where = place(std::move(container));
    stack_.push_back(Frame{where, {}, nullptr, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The pointer of the container at depth `depth` (1-based).
  std::string pointer_of(std::size_t depth) const {
    std::string pointer;
    for (std::size_t i = 0; i + 1 < depth; ++i) {
      const Frame& f = stack_[i];
      if (f.value->is_array()) {
        pointer += '/';
        pointer += std::to_string(f.index - 1);
      } else {
        pointer = json_pointer_child(pointer, f.key);
      }
    }
    return pointer;
  }

  ParsedJson& out_;
  std::vector<Frame> stack_;
  std::string error_;
  bool depth_exceeded_ = false;
};

template <typename J>
std::string write_any(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

bool ParsedJson::is_repeated(std::string_view pointer) const {
  return std::ranges::find(repeated_members, pointer) != repeated_members.end();
}

ParsedJson take_member(ParsedJson&& doc, std::string_view key) {
  ParsedJson out;
  if (doc.value.is_object()) {
    if (auto it = doc.value.find(key); it != doc.value.end()) out.value = std::move(*it);
  }
  const std::string prefix = json_pointer_child("", key);
  for (std::string& p : doc.repeated_members) {
    if (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/') {
      out.repeated_members.push_back(p.substr(prefix.size()));
    }
  }
  return out;
}

std::expected<ParsedJson, std::string> parse_json(std::string_view text) {
  ParsedJson doc;
  DocumentBuilder builder(doc);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(builder.error());
  return doc;
}

namespace {

// How many bytes each byte takes inside a JSON string: 1, 2 for the short
// escapes, 6 for \u00XX.
constexpr auto kEscapedLength = [] {
  std::array<unsigned char, 256> t{};
  for (auto& n : t) n = 1;
  for (int c = 0; c < 0x20; ++c) t[c] = 6;
  t['"'] = t['\\'] = t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = 2;
  return t;
}();

// Each byte's form inside a JSON string, padded to eight bytes, so that a
// byte is written as one eight-byte store and the write moves on by its
// length: no branch on the byte, which quotes at unforeseeable places would
// keep mispredicting.
struct Expansions {
  std::array<std::array<char, 8>, 256> bytes{};
};

constexpr Expansions kExpansions = [] {
  Expansions e;
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    auto& out = e.bytes[c];
    switch (c) {
      case '"': out = {'\\', '"'}; break;
      case '\\': out = {'\\', '\\'}; break;
      case '\b': out = {'\\', 'b'}; break;
      case '\f': out = {'\\', 'f'}; break;
      case '\n': out = {'\\', 'n'}; break;
      case '\r': out = {'\\', 'r'}; break;
      case '\t': out = {'\\', 't'}; break;
      default:
        if (c < 0x20) {
          out = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        } else {
          out = {static_cast<char>(c)};
        }
    }
  }
  return e;
}();

// Writes the escaped form of `text` at `o`, which has room for its length
// and eight bytes more; returns the end.
char* write_escaped(char* o, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::memcpy(o, kExpansions.bytes[c].data(), 8);
    o += kEscapedLength[c];
  }
  return o;
}

}  // namespace

std::size_t json_string_length(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t length = 2 + text.size();
  for (std::size_t i = 0; i < text.size(); ++i) length += kEscapedLength[in[i]] - 1u;
  return length;
}

void append_json_string_of_utf8(std::string& out, std::string_view text) {
  // Measured first, so that the text is written once, through a pointer,
  // into exactly the room it takes (and eight bytes of slack for the last
  // byte's store).
  const std::size_t at = out.size();
  const std::size_t length = json_string_length(text);
  out.resize_and_overwrite(at + length + 8, [&](char* base, std::size_t) {
    char* o = base + at;
    *o++ = '"';
    if (length == text.size() + 2) {
      std::memcpy(o, text.data(), text.size());
      o += text.size();
    } else {
      o = write_escaped(o, text);
    }
    *o = '"';
    return at + length;
  });
}

std::string write_string_members(std::initializer_list<JsonStringMember> members) {
  std::string out;
  std::size_t room = 2;
  for (const auto& m : members) {
    if (m.value) room += json_string_length(m.name) + json_string_length(*m.value) + 2;  // ':' and ','
  }
  out.reserve(room + 8);  // and the string writer's slack
  out += '{';
  for (const auto& m : members) {
    if (!m.value) continue;
    if (out.size() > 1) out += ',';
    append_json_string(out, m.name);
    out += ':';
    append_json_string(out, *m.value);
  }
  out += '}';
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_json_string_of_utf8(out, utf8_lossy(text));
    return;
  }
  append_json_string_of_utf8(out, text);
}

std::string write_json(const Json& value) { return write_any(value); }
std::string write_json(const OrderedJson& value) { return write_any(value); }

OrderedJson to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [k, v] : value.items()) out[k] = to_ordered(v);
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& v : value) out.push_back(to_ordered(v));
      return out;
    }
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::binary: return OrderedJson::binary(value.get_binary());
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return nullptr;
}

std::string json_pointer_child(std::string_view parent, std::string_view member) {
  std::string out(parent);
  out += '/';
  for (char c : member) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", write_json(value));
    case Json::value_t::string: return fmt::format("string {}", write_json(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

}  // namespace velloran
