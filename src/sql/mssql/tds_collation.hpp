// Collations: the five bytes that TDS carries with every char, varchar and
// text column, and the code page its bytes are in. Text is turned into
// UTF-8 through iconv; a byte the code page does not define becomes U+FFFD.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velloran::tds {

struct Collation {
  std::array<unsigned char, 5> bytes{};

  std::uint32_t lcid() const;
  bool utf8() const;             // an _UTF8 collation
  std::uint8_t sort_id() const;  // non-zero for the older SQL collations
};

// The Windows code page of the collation's single-byte (or double-byte)
// text; 65001 for UTF-8.
unsigned code_page_of(const Collation& collation);

// Turns text of one code page into UTF-8. Made once per column and reused
// for every row.
class TextDecoder {
 public:
  explicit TextDecoder(unsigned code_page);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  unsigned code_page() const { return code_page_; }
  // Appends the text of `bytes` as UTF-8.
  void decode(std::string_view bytes, std::string& out);

 private:
  unsigned code_page_;
  void* iconv_ = nullptr;  // iconv_t; null for UTF-8 or when iconv lacks the page
};

}  // namespace velloran::tds
