#include "sql/row_writer.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "util/base64.hpp"

namespace velloran {
namespace {

constexpr std::size_t kKeptCellRoom = 64 * 1024;

}  // namespace

void JsonCell::null() { out_.append("null"); }
void JsonCell::boolean(bool v) { out_.append(v ? "true" : "false"); }
void JsonCell::integer(std::int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void JsonCell::unsigned_integer(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void JsonCell::real(double v) {
  if (!std::isfinite(v)) return null();
  out_.append(write_json(Json(v)));  // the JSON library's own number form
}
void JsonCell::text(std::string_view utf8) { append_json_string(out_, utf8); }
void JsonCell::bytes(std::string_view raw) {
  out_.push_back('"');
  out_.append(encode_base64(raw));
  out_.push_back('"');
}
void JsonCell::json(const Json& v) { out_.append(write_json(v)); }

RowWriter::RowWriter(std::span<const std::string> column_names)
    : slots_(column_names.size()), shown_(column_names.size(), 0), written_(column_names.size(), 0) {
  std::vector<std::size_t> order(column_names.size());
  std::iota(order.begin(), order.end(), 0);
  // By name, and of equal names the later column first, which then wins.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (column_names[a] != column_names[b]) return column_names[a] < column_names[b];
    return a > b;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && column_names[order[k]] == column_names[order[k - 1]]) continue;
    std::string prefix = members_.empty() ? "" : ",";
    prefix += write_json(Json(column_names[order[k]]));
    prefix.push_back(':');
    members_.push_back(Member{order[k], std::move(prefix)});
    shown_[order[k]] = 1;
  }
}

JsonCell RowWriter::cell(std::size_t column) {
  slots_[column].clear();
  written_[column] = 1;
  return JsonCell(slots_[column]);
}

std::string RowWriter::finish() {
  std::size_t size = 2;
  for (const Member& m : members_) {
    size += m.prefix.size() + (written_[m.column] != 0 ? slots_[m.column].size() : 4);
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (const Member& m : members_) {
    out.append(m.prefix);
    std::string& slot = slots_[m.column];
    out.append(written_[m.column] != 0 ? std::string_view(slot) : std::string_view("null"));
    written_[m.column] = 0;
    // A long cell is let go as soon as it is copied, so that a wide row is
    // not held twice over; short ones keep their room for the next row.
    if (slot.capacity() > kKeptCellRoom) std::string().swap(slot);
  }
  out.push_back('}');
  return out;
}

}  // namespace velloran
