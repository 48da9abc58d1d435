/*
 * Encodes a call of sp_executesql as an RPC request: headers, the procedure by number, the
 * statement, the declaration list naming the parameters @P1, @P2 and so on, then their values.
 * declared_type and the value encoder must choose the same nvarchar form for a text; they do so by
 * sharing the 4,000-byte threshold on its UTF-8 size.
 */
#include "sql/mssql/tds_rpc.hpp"

#include <bit>

#include <fmt/format.h>

#include "sql/mssql/tds_types.hpp"

namespace velloran::tds {
namespace {

constexpr std::uint16_t kSpExecuteSql = 10;
// Texts up to 4,000 UTF-8 bytes are declared nvarchar(4000): their UTF-16
// form is then at most 8,000 bytes.
constexpr std::size_t kShortTextBytes = 4000;
constexpr std::size_t kNVarCharMaxBytes = 8000;

void put_name(Bytes& out, std::string_view name) {
  // One length byte counting UTF-16 units comes first, then the name in UTF-16LE; an empty name is
  // a single zero byte.
  put_u8(out, static_cast<std::uint8_t>(utf16_units(name)));
  append_utf16le(out, name);
}

// An nvarchar value: with a two-byte length when it fits nvarchar(4000),
// else as nvarchar(max) in one chunk.
void put_nvarchar(Bytes& out, const Bytes* utf16, bool max, const std::array<unsigned char, 5>& collation) {
  put_u8(out, kNVarChar);
  put_le(out, max ? 0xFFFF : kNVarCharMaxBytes, 2);
  out.append(reinterpret_cast<const char*>(collation.data()), collation.size());
  if (!max) {
    put_le(out, utf16 == nullptr ? 0xFFFF : utf16->size(), 2);
    if (utf16 != nullptr) out += *utf16;
    return;
  }
  // A null max value is an all-ones total length with no chunks; an empty one is a zero total
  // followed straight by the zero chunk that ends the value.
  if (utf16 == nullptr) {
    put_le(out, 0xFFFFFFFFFFFFFFFFull, 8);
    return;
  }
  put_le(out, utf16->size(), 8);
  if (!utf16->empty()) {
    put_le(out, utf16->size(), 4);
    out += *utf16;
  }
  put_le(out, 0, 4);  // the last chunk
}

}  // namespace

std::string_view declared_type(const RpcParam& param) {
  switch (param.kind) {
    case RpcParam::Kind::bit: return "bit";
    case RpcParam::Kind::bigint: return "bigint";
    case RpcParam::Kind::float64: return "float(53)";
    case RpcParam::Kind::text: return param.text.size() <= kShortTextBytes ? "nvarchar(4000)" : "nvarchar(max)";
    case RpcParam::Kind::null_text: break;
  }
  return "nvarchar(4000)";
}

// For example, a bit and a short text give "@P1 bit,@P2 nvarchar(4000)".
std::string declaration_list(std::span<const RpcParam> params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "@P{} {}", i + 1, declared_type(params[i]));
  }
  return out;
}

Bytes sp_executesql_request(std::string_view statement, std::span<const RpcParam> params,
                            const std::array<unsigned char, 5>& collation) {
  Bytes out;
  // ALL_HEADERS: the transaction descriptor (none: auto-commit) and one
  // outstanding request.
  put_le(out, 22, 4);
  // 18 is this header's own length: 4 for itself, 2 for its type, 8 for the descriptor and 4 for
  // the request count; 22 adds the 4-byte total.
  put_le(out, 18, 4);
  put_le(out, 2, 2);
  put_le(out, 0, 8);
  put_le(out, 1, 4);
  put_le(out, 0xFFFF, 2);  // the procedure by its number
  put_le(out, kSpExecuteSql, 2);
  put_le(out, 0, 2);  // option flags

  auto put_text_param = [&](std::string_view name, std::string_view text) {
    const Bytes utf16 = utf16le(text);
    put_name(out, name);
    put_u8(out, 0);  // status: an input value
    // The statement and declaration list are not declared, so their form is chosen by UTF-16 size
    // against 8,000 bytes rather than by the UTF-8 threshold.
    put_nvarchar(out, &utf16, utf16.size() > kNVarCharMaxBytes, collation);
  };
  put_text_param("", statement);
  if (!params.empty()) put_text_param("", declaration_list(params));

  for (std::size_t i = 0; i < params.size(); ++i) {
    const RpcParam& p = params[i];
    put_name(out, fmt::format("@P{}", i + 1));
    put_u8(out, 0);
    switch (p.kind) {
      // A null parameter goes as a short nvarchar with the null length, matching its
      // nvarchar(4000) declaration.
      case RpcParam::Kind::null_text: put_nvarchar(out, nullptr, false, collation); break;
      case RpcParam::Kind::bit:
        // Each fixed-size type goes as its type byte, its maximum length, the value's length, then
        // the value in little-endian order.
        put_u8(out, kBitN);
        put_u8(out, 1);
        put_u8(out, 1);
        put_u8(out, p.bit ? 1 : 0);
        break;
      case RpcParam::Kind::bigint:
        put_u8(out, kIntN);
        put_u8(out, 8);
        put_u8(out, 8);
        put_le(out, static_cast<std::uint64_t>(p.bigint), 8);
        break;
      case RpcParam::Kind::float64:
        put_u8(out, kFltN);
        put_u8(out, 8);
        put_u8(out, 8);
        put_le(out, std::bit_cast<std::uint64_t>(p.float64), 8);
        break;
      case RpcParam::Kind::text: {
        const Bytes utf16 = utf16le(p.text);
        put_nvarchar(out, &utf16, p.text.size() > kShortTextBytes, collation);
        break;
      }
    }
  }
  return out;
}

}  // namespace velloran::tds
