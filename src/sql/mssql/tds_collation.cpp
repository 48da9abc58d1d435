#include "sql/mssql/tds_collation.hpp"

#include <iconv.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace velloran::tds {
namespace {

struct SortRange {
  std::uint8_t first;
  std::uint8_t last;
  unsigned code_page;
};

// The sort orders of the SQL collations (SQL_Latin1_General_CP1_CI_AS is 52)
// and the code page each stores its text in.
constexpr SortRange kSortOrders[] = {
    {30, 34, 437},    {40, 44, 850},    {49, 49, 850},    {50, 54, 1252},   {55, 61, 850},
    {71, 75, 1252},   {80, 98, 1250},   {104, 108, 1251}, {112, 114, 1253}, {120, 124, 1253},
    {128, 130, 1254}, {136, 138, 1255}, {144, 146, 1256}, {152, 160, 1257}, {183, 186, 1252},
    {192, 193, 932},  {194, 195, 949},  {196, 197, 950},  {198, 199, 936},  {210, 217, 1252},
};

// The ANSI code page of a Windows locale, by its primary language (and, for
// Chinese and Serbian, the sublanguage).
unsigned code_page_of_lcid(std::uint32_t lcid) {
  const std::uint32_t primary = lcid & 0x3FF;
  const std::uint32_t locale = lcid & 0xFFFF;
  // clang-format off
  switch (primary) {
    case 0x01: case 0x20: case 0x29: case 0x46: case 0x63: case 0x80: case 0x8C: case 0x92:
      return 1256;  // Arabic, Urdu, Persian, ...
    case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: case 0x3F: case 0x40: case 0x44: case 0x50:
    case 0x6D: case 0x85:
      return 1251;  // Bulgarian, Russian, Ukrainian, Belarusian, Macedonian, Kazakh, Kyrgyz, Tatar, ...
    case 0x04:
      return (locale == 0x0804 || locale == 0x1004) ? 936 : 950;  // PRC and Singapore; else Traditional
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24: case 0x2E:
      return 1250;  // Czech, Hungarian, Polish, Romanian, Slovak, Albanian, Slovenian, Sorbian
    case 0x1A:
      // Croatian and Serbian Latin use 1250; Serbian and Bosnian Cyrillic 1251.
      return (locale == 0x0C1A || locale == 0x1C1A || locale == 0x201A || locale == 0x301A) ? 1251 : 1250;
    case 0x08: return 1253;  // Greek
    case 0x0D: return 1255;  // Hebrew
    case 0x11: return 932;   // Japanese
    case 0x12: return 949;   // Korean
    case 0x1E: return 874;   // Thai
    case 0x1F: case 0x2C: case 0x43: return 1254;  // Turkish, Azeri Latin, Uzbek Latin
    case 0x25: case 0x26: case 0x27: return 1257;  // Estonian, Latvian, Lithuanian
    case 0x2A: return 1258;  // Vietnamese
    default: return 1252;
  }
  // clang-format on
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace

std::uint32_t Collation::lcid() const {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         ((static_cast<std::uint32_t>(bytes[2]) & 0x0F) << 16);
}

bool Collation::utf8() const { return (bytes[3] & 0x04) != 0; }  // bit 26 of the first four bytes

std::uint8_t Collation::sort_id() const { return bytes[4]; }

unsigned code_page_of(const Collation& collation) {
  if (collation.utf8()) return 65001;
  if (const std::uint8_t id = collation.sort_id(); id != 0) {
    for (const SortRange& r : kSortOrders) {
      if (id >= r.first && id <= r.last) return r.code_page;
    }
  }
  return code_page_of_lcid(collation.lcid());
}

TextDecoder::TextDecoder(unsigned code_page) : code_page_(code_page) {
  if (code_page == 65001) return;
  const std::string name = fmt::format("CP{}", code_page);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_ = cd;
}

TextDecoder::~TextDecoder() {
  if (iconv_ != nullptr) iconv_close(static_cast<iconv_t>(iconv_));
}

namespace {

// Copies UTF-8 text, each invalid sequence replaced.
void append_lossy_utf8(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < s.size();
    char32_t cp = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      const char32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out.append(kReplacementUtf8);
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<std::size_t>(extra) + 1));
    i += static_cast<std::size_t>(extra) + 1;
  }
}

}  // namespace

void TextDecoder::decode(std::string_view bytes, std::string& out) {
  std::size_t ascii = 0;
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  out.append(bytes.substr(0, ascii));
  if (ascii == bytes.size()) return;
  bytes.remove_prefix(ascii);
  if (code_page_ == 65001) {
    append_lossy_utf8(bytes, out);
    return;
  }
  if (iconv_ == nullptr) {
    // A code page that iconv does not have: only its ASCII part is known.
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        out.append(kReplacementUtf8);
      }
    }
    return;
  }
  auto cd = static_cast<iconv_t>(iconv_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[1024];
  // Some converters (glibc's for 1255 and 1258) hold the last character
  // back, to join it with a combining mark that may follow: at the end of
  // the value, and before a byte it cannot convert, it is asked for.
  auto flush = [&] {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
  };
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An undefined byte, or a double-byte character cut short.
    flush();
    out.append(kReplacementUtf8);
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  flush();
}

}  // namespace velloran::tds
