#include "util/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velloran {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `p`, or 0 with `invalid_len` set
// to the length of its maximal invalid subpart; `incomplete` tells that the
// bytes ran out inside a sequence that could still become valid.
std::size_t valid_sequence(const unsigned char* p, std::size_t avail, std::size_t& invalid_len, bool& incomplete) {
  incomplete = false;
  invalid_len = 1;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) {
      incomplete = true;
      invalid_len = i;
      return 0;
    }
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      invalid_len = i;
      return 0;
    }
  }
  return need;
}

// The index of the first byte at or after `i` that is not ASCII (or the
// end), looked at eight bytes at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t size, std::size_t i) {
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < size && p[i] < 0x80) ++i;
  return i;
}

// Decodes as much as possible; stops before a trailing incomplete sequence
// when `keep_incomplete` is set and returns its start.
std::size_t decode_into(std::string& out, std::string_view bytes, bool keep_incomplete) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, run = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {  // the common case, without the call
      i = skip_ascii(p, bytes.size(), i);
      continue;
    }
    std::size_t bad = 0;
    bool incomplete = false;
    const std::size_t n = valid_sequence(p + i, bytes.size() - i, bad, incomplete);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    if (incomplete && keep_incomplete) return i;
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
  return bytes.size();
}

std::string case_map(std::string_view text, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      i = skip_ascii(p, bytes.size(), i);
      continue;
    }
    std::size_t bad = 0;
    bool incomplete = false;
    const std::size_t n = valid_sequence(p + i, bytes.size() - i, bad, incomplete);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(out, bytes, false);
  return out;
}

std::string utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  feed(bytes, out);
  return out;
}

void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
  // First finish the sequence carried over from the previous piece, one byte
  // at a time: it needs at most three more.
  while (!pending_.empty() && !bytes.empty()) {
    pending_ += bytes.front();
    std::size_t bad = 0;
    bool incomplete = false;
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
    if (valid_sequence(p, pending_.size(), bad, incomplete) > 0) {
      out += pending_;
      pending_.clear();
      bytes.remove_prefix(1);
      break;
    }
    if (incomplete) {
      bytes.remove_prefix(1);
      continue;
    }
    // The new byte cannot continue the sequence: the carried bytes are an
    // invalid sequence of their own, and the new byte is decoded below.
    out.append(kReplacement);
    pending_.clear();
  }
  if (!pending_.empty()) return;
  const std::size_t stop = decode_into(out, bytes, true);
  pending_.assign(bytes.substr(stop));
}

std::string Utf8StreamDecoder::finish() {
  std::string out = utf8_lossy(pending_);
  pending_.clear();
  return out;
}

bool is_white_space(char32_t c) {
  // ASCII by hand: tab to carriage return, and space (the whole of Unicode's
  // White_Space below 0x80); lines are trimmed at a high rate.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    if (const auto last = static_cast<unsigned char>(text[end - 1]); last < 0x80) {  // without decoding
      if (!is_white_space(last)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_white_space(next_code_point(text, pos))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto first = static_cast<unsigned char>(text[pos]); first < 0x80) {  // without decoding
      if (!is_white_space(first)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return trim_white_space_end(text.substr(pos));
}

std::string to_upper_full(std::string_view text) { return case_map(text, true); }
std::string to_lower_full(std::string_view text) { return case_map(text, false); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (pos + len > text.size()) len = text.size() - pos;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace velloran
