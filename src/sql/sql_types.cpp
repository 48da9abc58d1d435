/*
 * RowList keeps a reply's rows inside the reply's own text, the head {"rows":[ then the rows
 * joined by commas, with ends_ marking where each row stops; write_reply then only appends the
 * tail of rowCount, truncated, columns and durationMs, in place for a moved result and on a copy
 * for a const one.
 */
#include "sql/sql_types.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace velloran {

OrderedJson to_reply(const SqlColumn& column) {
  OrderedJson out = OrderedJson::object();
  out["name"] = column.name;
  out["type"] = column.type;
  return out;
}

namespace {

constexpr std::string_view kReplyHead = "{\"rows\":[";

std::string reply_tail(const SqlResult& result) {
  OrderedJson columns = OrderedJson::array();
  for (const SqlColumn& c : result.columns) columns.push_back(to_reply(c));
  return fmt::format("],\"rowCount\":{},\"truncated\":{},\"columns\":{},\"durationMs\":{}}}", result.row_count,
                     result.truncated ? "true" : "false", write_json(columns), result.duration_ms);
}

}  // namespace

RowList::RowList() : text_(kReplyHead) {}

void RowList::reserve(std::size_t bytes) { text_.reserve(kReplyHead.size() + bytes); }

void RowList::push_back(std::string_view row) {
  // A comma goes before every row but the first; ends_ rather than text_ tells whether any row is
  // there yet.
  if (!ends_.empty()) text_.push_back(',');
  text_.append(row);
  ends_.push_back(text_.size());
}

std::string_view RowList::operator[](std::size_t i) const {
  // Row i starts just past the comma after row i-1, or right after the head for row 0; rows a and
  // bc give text {"rows":[a,bc and ends 10 and 13, so row 1 spans 11 to 13.
  const std::size_t start = i == 0 ? kReplyHead.size() : ends_[i - 1] + 1;
  return std::string_view(text_).substr(start, ends_[i] - start);
}

std::string_view RowList::at(std::size_t i) const {
  if (i >= ends_.size()) throw std::out_of_range("RowList::at");
  return (*this)[i];
}

std::string_view RowList::joined() const { return std::string_view(text_).substr(kReplyHead.size()); }

// Builds a new list rather than editing text_ in place, since a row of another length would shift
// every later offset in ends_.
void RowList::rebuild(const std::vector<std::optional<std::string>>& changed) {
  RowList out;
  out.reserve(text_.size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(changed[i] ? std::string_view(*changed[i]) : (*this)[i]);
  *this = std::move(out);
}

std::string RowList::finish(std::string_view tail) && {
  std::string out = std::move(text_);
  out.append(tail);
  *this = RowList();
  return out;
}

std::string write_reply(const SqlResult& result) {
  RowList copy = result.rows;
  return std::move(copy).finish(reply_tail(result));
}

std::string write_reply(SqlResult&& result) {
  const std::string tail = reply_tail(result);
  return std::move(result.rows).finish(tail);
}

}  // namespace velloran
