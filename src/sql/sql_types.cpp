#include "sql/sql_types.hpp"

#include <fmt/format.h>

namespace velloran {

OrderedJson to_reply(const SqlColumn& column) {
  OrderedJson out = OrderedJson::object();
  out["name"] = column.name;
  out["type"] = column.type;
  return out;
}

std::string write_reply(const SqlResult& result) {
  OrderedJson columns = OrderedJson::array();
  for (const SqlColumn& c : result.columns) columns.push_back(to_reply(c));
  const std::string tail =
      fmt::format("],\"rowCount\":{},\"truncated\":{},\"columns\":{},\"durationMs\":{}}}", result.row_count,
                  result.truncated ? "true" : "false", write_json(columns), result.duration_ms);
  constexpr std::string_view head = "{\"rows\":[";
  std::size_t size = head.size() + tail.size();
  for (const RowText& row : result.rows) size += row.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(head);
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(result.rows[i]);
  }
  out.append(tail);
  return out;
}

}  // namespace velloran
