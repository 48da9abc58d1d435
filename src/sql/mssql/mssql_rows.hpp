// SQL Server values both ways: each statement value as a typed parameter,
// each result row as the JSON text of its row object.
#pragma once

#include <span>
#include <vector>

#include "sql/mssql/tds_rpc.hpp"
#include "sql/mssql/tds_types.hpp"
#include "sql/named_params.hpp"
#include "sql/row_writer.hpp"
#include "sql/sql_types.hpp"

namespace velloran {

tds::RpcParam bind_mssql_param(const SqlParamValue& value);

// `writer` was made with the names of `columns`.
RowText mssql_row_to_json(RowWriter& writer, std::span<const tds::Column> columns,
                          std::span<const tds::TdsValue> values);

std::vector<SqlColumn> build_sql_columns(std::span<const tds::Column> columns);

// Text forms of two value kinds.
std::string mssql_decimal_text(const tds::TdsValue& value);
std::string mssql_guid_text(std::string_view bytes);

}  // namespace velloran
