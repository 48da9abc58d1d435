#include "sql/sql_types.hpp"

namespace velloran {

OrderedJson to_reply(const SqlColumn& column) {
  OrderedJson out = OrderedJson::object();
  out["name"] = column.name;
  out["type"] = column.type;
  return out;
}

OrderedJson to_reply(const SqlResult& result) {
  OrderedJson rows = OrderedJson::array();
  for (const Json& row : result.rows) rows.push_back(to_ordered(row));
  OrderedJson columns = OrderedJson::array();
  for (const SqlColumn& c : result.columns) columns.push_back(to_reply(c));
  OrderedJson out = OrderedJson::object();
  out["rows"] = std::move(rows);
  out["rowCount"] = result.row_count;
  out["truncated"] = result.truncated;
  out["columns"] = std::move(columns);
  out["durationMs"] = result.duration_ms;
  return out;
}

}  // namespace velloran
