// Reading a response's token stream across its packet payloads: the bytes
// of a token may be split over packets at any point, and the reader fetches
// the next payload when the current one runs out. Internal to the token
// decoder, whose token families (one file each) share it.
#pragma once

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sql/mssql/tds_tokens.hpp"
#include "sql/mssql/tds_wire.hpp"

// Returns the error of a step that failed.
#define TDS_TRY(expr)                                                                     \
  do {                                                                                    \
    if (auto tds_r_ = (expr); !tds_r_) return std::unexpected(std::move(tds_r_.error())); \
  } while (0)
#define TDS_TRY_SET(var, expr)                                      \
  do {                                                              \
    auto tds_r_ = (expr);                                           \
    if (!tds_r_) return std::unexpected(std::move(tds_r_.error())); \
    var = *tds_r_;                                                  \
  } while (0)

namespace velloran::tds {

inline constexpr std::string_view kTruncated = "the server's response ended in the middle of a token";

inline std::unexpected<TdsError> malformed(std::string text) { return std::unexpected(tds_failure(std::move(text))); }

inline std::unexpected<TdsError> too_long(std::uint64_t limit) {
  return std::unexpected(TdsError{TdsError::Kind::value_too_long, fmt::format("a value longer than {} bytes", limit)});
}

class TokenDecoder::Reader {
 public:
  explicit Reader(PayloadSource& source) : source_(source) {}

  // True when the response has no more bytes (looked at between tokens).
  std::expected<bool, TdsError> at_end() {
    while (p_ == end_) {
      if (last_) return true;
      TDS_TRY(fetch());
    }
    return false;
  }

  std::expected<void, TdsError> read(void* dst, std::size_t n) {
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (p_ == end_) TDS_TRY(fill());
      const std::size_t take = std::min(n, static_cast<std::size_t>(end_ - p_));
      std::memcpy(out, p_, take);
      out += take;
      p_ += take;
      n -= take;
    }
    return {};
  }

  std::expected<void, TdsError> skip(std::uint64_t n) {
    while (n > 0) {
      if (p_ == end_) TDS_TRY(fill());
      const std::uint64_t take = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - p_));
      p_ += take;
      n -= take;
    }
    return {};
  }

  // Appends n bytes; the text grows only as the bytes arrive.
  std::expected<void, TdsError> append(std::string& out, std::uint64_t n) {
    while (n > 0) {
      if (p_ == end_) TDS_TRY(fill());
      const std::uint64_t take = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - p_));
      out.append(p_, static_cast<std::size_t>(take));
      p_ += take;
      n -= take;
    }
    return {};
  }

  // n bytes (a small, bounded n) in one piece: in place when the payload
  // holds them, else copied into `scratch`.
  std::expected<std::string_view, TdsError> view(std::size_t n, std::string& scratch) {
    if (static_cast<std::size_t>(end_ - p_) >= n) {
      std::string_view v(p_, n);
      p_ += n;
      return v;
    }
    scratch.clear();
    TDS_TRY(append(scratch, n));
    return std::string_view(scratch);
  }

  template <int Width>
  std::expected<std::uint64_t, TdsError> le() {
    if (end_ - p_ >= Width) {
      const std::uint64_t v = get_le(reinterpret_cast<const unsigned char*>(p_), Width);
      p_ += Width;
      return v;
    }
    unsigned char b[8];
    TDS_TRY(read(b, Width));
    return get_le(b, Width);
  }
  std::expected<std::uint8_t, TdsError> u8() {
    if (p_ != end_) return static_cast<std::uint8_t>(*p_++);
    std::uint8_t b = 0;
    TDS_TRY(read(&b, 1));
    return b;
  }

 private:
  std::expected<void, TdsError> fetch() {
    auto payload = source_.next_payload();
    if (!payload) return std::unexpected(std::move(payload.error()));
    p_ = payload->bytes.data();
    end_ = p_ + payload->bytes.size();
    last_ = payload->last;
    return {};
  }
  // More bytes, which must exist: the response may not end here.
  std::expected<void, TdsError> fill() {
    while (p_ == end_) {
      if (last_) return malformed(std::string(kTruncated));
      TDS_TRY(fetch());
    }
    return {};
  }

  PayloadSource& source_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool last_ = false;
};

}  // namespace velloran::tds
