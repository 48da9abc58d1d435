#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "util/quoted_value.hpp"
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

// Eight bytes at a time: each of these marks with the high bit of a byte
// exactly the bytes of the word that are so (no borrow crosses into the
// next byte, so every mark is exact and the marks can be counted).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLow7Bits = 0x7f7f7f7f7f7f7f7fULL;

constexpr std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & kLow7Bits) + kLow7Bits) | w) & kHighBits; }
constexpr std::uint64_t control_bytes(std::uint64_t w) { return zero_bytes(w & (kOnes * 0xe0)); }
constexpr std::uint64_t quote_or_backslash_bytes(std::uint64_t w) {
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}
// Whether the word holds a byte to escape, more cheaply than the marks: a
// borrow may mark a byte past the first true one, never a word without one.
constexpr bool any_to_escape(std::uint64_t w) {
  const std::uint64_t quotes = w ^ (kOnes * '"');
  const std::uint64_t backslashes = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes)) &
         kHighBits;
}
// The number of marks.
constexpr unsigned count_marks(std::uint64_t marks) { return static_cast<unsigned>(((marks >> 7) * kOnes) >> 56); }
// Where the first mark stands, in memory order.
unsigned first_mark(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(marks)) / 8;
  }
}

std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

struct JsonStringScan {
  std::size_t length;  // as append_json_string_of_utf8 writes it, quotes included
  bool ascii;          // no byte above 0x7F: valid UTF-8 without a further look
};

#if defined(__SSE2__)
// Sixteen bytes at a time where the processor compares them at once: bit i
// of each mask stands for byte i.
struct BlockMarks {
  unsigned to_escape;
  unsigned controls;
  unsigned high;  // above 0x7F
};

// std::popcount is a library call unless the build targets a processor
// with its instruction.
constexpr unsigned count_bits16(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0f0fu;
  return (x + (x >> 8)) & 0x1fu;
}
static_assert(count_bits16(0) == 0 && count_bits16(0xffff) == 16 && count_bits16(0x8421) == 4);

BlockMarks block_marks(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const auto control_marks = static_cast<unsigned>(_mm_movemask_epi8(controls));
  return {control_marks | static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quotes, backslashes))), control_marks,
          static_cast<unsigned>(_mm_movemask_epi8(v))};
}
#endif

JsonStringScan scan_json_string(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t length = 2 + size;
  std::uint64_t high = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const BlockMarks marks = block_marks(text.data() + i);
    high |= marks.high;
    if (marks.to_escape == 0) continue;
    if (marks.controls == 0) {
      length += count_bits16(marks.to_escape);
    } else {  // rare: escapes of more than one length
      for (std::size_t j = i; j < i + 16; ++j) length += kEscapedLength[in[j]] - 1u;
    }
  }
  high = high != 0 ? kHighBits : 0;
#endif
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t w = load_word(text.data() + i);
    high |= w;
    if (!any_to_escape(w)) continue;
    if (control_bytes(w) == 0) {
      length += count_marks(quote_or_backslash_bytes(w));
    } else {  // rare: escapes of more than one length
      for (std::size_t j = i; j < i + 8; ++j) length += kEscapedLength[in[j]] - 1u;
    }
  }
  bool ascii = (high & kHighBits) == 0;
  for (; i < size; ++i) {
    length += kEscapedLength[in[i]] - 1u;
    ascii = ascii && in[i] < 0x80;
  }
  return {length, ascii};
}

#if defined(__SSE2__)
// Copies `n` bytes, at most 16, reading none outside [src, src + n): two
// stores that may overlap instead of a loop or a call.
void copy_short(char* o, const char* src, unsigned n) {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else if (n > 0) {
    o[0] = src[0];
    o[n / 2] = src[n / 2];
    o[n - 1] = src[n - 1];
  }
}

// Writes the bytes `plain` … 15 of the block at `p`, those of `marks`
// escaped: the plain bytes before each byte to escape go at once, then that
// byte's form, so a block is looked at once however many of its bytes need
// escaping. With kReadAhead the sixteen bytes after the block may be read
// as well, and each run of plain bytes is one sixteen-byte store (in the
// room: what is left of the text from the run on takes at least 16 bytes).
template <bool kReadAhead>
char* write_block(char* o, const char* p, unsigned marks, unsigned plain) {
  auto copy_run = [&](unsigned to) {
    if constexpr (kReadAhead) {
      std::memcpy(o, p + plain, 16);
    } else {
      copy_short(o, p + plain, to - plain);
    }
    o += to - plain;
  };
  while (marks != 0) {
    const auto at = static_cast<unsigned>(std::countr_zero(marks));
    copy_run(at);
    const auto c = static_cast<unsigned char>(p[at]);
    std::memcpy(o, kExpansions.bytes[c].data(), 8);
    o += kEscapedLength[c];
    plain = at + 1;
    marks &= marks - 1;
  }
  copy_run(16);
  return o;
}
#endif

// Writes the escaped form of `text` at `o`, which has room for its length
// and eight bytes more; returns the end.
char* write_escaped(char* o, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  if (text.size() >= 16) {
    for (; end - p >= 32; p += 16) {
      const unsigned marks = block_marks(p).to_escape;
      if (marks == 0) {
        std::memcpy(o, p, 16);
        o += 16;
      } else {
        o = write_block<true>(o, p, marks, 0);
      }
    }
    if (end - p >= 16) {
      o = write_block<false>(o, p, block_marks(p).to_escape, 0);
      p += 16;
    }
    if (p < end) {
      // The last bytes, as the end of the block that ends with them.
      const char* last = end - 16;
      const auto from = static_cast<unsigned>(p - last);
      o = write_block<false>(o, last, block_marks(last).to_escape >> from << from, from);
    }
    return o;
  }
#endif
  // Eight bytes at a time: a word without a byte to escape is copied whole;
  // otherwise the word is stored anyway, the write moves on to its first
  // byte to escape, and that byte's form overwrites the rest.
  while (end - p >= 8) {
    const std::uint64_t w = load_word(p);
    std::memcpy(o, &w, sizeof w);  // in the room: what is left of the text takes at least 8 bytes
    const std::uint64_t marks = control_bytes(w) | quote_or_backslash_bytes(w);
    if (marks == 0) {
      p += 8;
      o += 8;
      continue;
    }
    const unsigned plain = first_mark(marks);
    o += plain;
    p += plain;
    const auto c = static_cast<unsigned char>(*p++);
    std::memcpy(o, kExpansions.bytes[c].data(), 8);
    o += kEscapedLength[c];
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    std::memcpy(o, kExpansions.bytes[c].data(), 8);
    o += kEscapedLength[c];
  }
  return o;
}

// Appends `text`, valid UTF-8 whose written length is `length`.
void append_scanned(std::string& out, std::string_view text, std::size_t length) {
  // Written once, through a pointer, into exactly the room it takes (and
  // eight bytes of slack for the last store).
  const std::size_t at = out.size();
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

// Appends `head`, the value (valid UTF-8, `length` as written) and the
// closing brace.
void append_object_with_last(std::string& out, std::string_view head, std::string_view value, std::size_t length) {
  out.reserve(out.size() + head.size() + length + 1 + 8);  // and the string writer's slack
  out += head;
  append_scanned(out, value, length);
  out += '}';
}

}  // namespace

std::size_t json_string_length(std::string_view text) { return scan_json_string(text).length; }

void append_json_string_of_utf8(std::string& out, std::string_view text) {
  append_scanned(out, text, json_string_length(text));
}

void append_json_string(std::string& out, std::string_view text) {
  const JsonStringScan scan = scan_json_string(text);
  if (!scan.ascii && !is_valid_utf8(text)) {
    append_json_string_of_utf8(out, utf8_lossy(text));
    return;
  }
  append_scanned(out, text, scan.length);
}

std::string write_string_members(std::initializer_list<JsonStringMember> members) {
  // Each value is looked at once before it is written: its scan gives both
  // its room and whether it needs a UTF-8 check. (Payloads have a handful of
  // members; past kScanned, a value is scanned again as it is written.)
  constexpr std::size_t kScanned = 8;
  std::array<JsonStringScan, kScanned> scans{};
  std::size_t room = 2;
  for (std::size_t i = 0; const auto& m : members) {
    if (!m.value) continue;
    const JsonStringScan scan = scan_json_string(*m.value);
    if (i < kScanned) scans[i++] = scan;
    room += json_string_length(m.name) + scan.length + 2;  // ':' and ','
  }
  std::string out;
  out.reserve(room + 8);  // and the string writer's slack
  out += '{';
  for (std::size_t i = 0; const auto& m : members) {
    if (!m.value) continue;
    if (out.size() > 1) out += ',';
    append_json_string(out, m.name);
    out += ':';
    if (i >= kScanned) {
      append_json_string(out, *m.value);
    } else if (const JsonStringScan& scan = scans[i++]; scan.ascii || is_valid_utf8(*m.value)) {
      append_scanned(out, *m.value, scan.length);
    } else {
      append_json_string_of_utf8(out, utf8_lossy(*m.value));
    }
  }
  out += '}';
  return out;
}

JsonStringMembersWithLast::JsonStringMembersWithLast(std::initializer_list<JsonStringMember> fixed,
                                                     std::string_view last)
    : head_(write_string_members(fixed)) {
  head_.pop_back();  // the closing brace
  if (head_.size() > 1) head_ += ',';
  append_json_string(head_, last);
  head_ += ':';
}

void JsonStringMembersWithLast::append_utf8(std::string& out, std::string_view value) const {
  // A value of ordinary size is written in one pass into the room its
  // longest escaped form could take, and the text is then cut to what was
  // written; a long one is measured first, so that its room is exact.
  constexpr std::size_t kWrittenInOnePass = 4096;
  if (value.size() > kWrittenInOnePass) {
    append_object_with_last(out, head_, value, json_string_length(value));
    return;
  }
  const std::size_t at = out.size();
  const std::size_t most = head_.size() + 2 + 6 * value.size() + 1 + 8;  // and the string writer's slack
  out.resize_and_overwrite(at + most, [&](char* base, std::size_t) {
    char* o = base + at;
    std::memcpy(o, head_.data(), head_.size());
    o += head_.size();
    *o++ = '"';
    o = write_escaped(o, value);
    *o++ = '"';
    *o++ = '}';
    return static_cast<std::size_t>(o - base);
  });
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
    case Json::value_t::string:
      return fmt::format("string {}", write_json(Json(quoted_value(value.get_ref<const std::string&>()))));
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

}  // namespace velloran
