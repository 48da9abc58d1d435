// The one request this client sends after login: a remote procedure call
// of sp_executesql (procedure id 10) with the statement, its declaration
// list, and each value as a typed parameter @P1, @P2, ... Values never
// enter the statement text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sql/mssql/tds_wire.hpp"

namespace velloran::tds {

struct RpcParam {
  enum class Kind { null_text, bit, bigint, float64, text };
  Kind kind = Kind::null_text;
  bool bit = false;
  std::int64_t bigint = 0;
  double float64 = 0;
  std::string text;  // UTF-8
};

// "bit", "bigint", "float(53)", "nvarchar(4000)" or "nvarchar(max)".
std::string_view declared_type(const RpcParam& param);
// "@P1 bigint,@P2 nvarchar(4000)"; empty without parameters.
std::string declaration_list(std::span<const RpcParam> params);

// The RPC message (without packet headers). `collation` goes with the text
// parameters: the server's default, from the login.
Bytes sp_executesql_request(std::string_view statement, std::span<const RpcParam> params,
                            const std::array<unsigned char, 5>& collation);

}  // namespace velloran::tds
