#include "sql/limits.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace velloran {
namespace {

// Room left after the rows for the rest of the reply (counts, columns).
constexpr std::size_t kReplyTailRoom = 64 * 1024;

struct Range {
  std::uint64_t min;
  std::uint64_t max;
};
constexpr Range kMaxRowsRange{1, 1'000'000};
constexpr Range kMaxResultBytesRange{1'024, 33'554'432};
constexpr Range kStatementTimeoutRange{1'000, 300'000};

std::optional<std::uint64_t> in_range(const std::optional<std::int64_t>& v, Range r) {
  if (!v || *v < 0) return std::nullopt;
  const auto u = static_cast<std::uint64_t>(*v);
  if (u < r.min || u > r.max) return std::nullopt;
  return u;
}

std::uint64_t pick(const std::optional<std::int64_t>& top, const std::optional<std::int64_t>& nested, Range r,
                   std::uint64_t fallback) {
  if (auto v = in_range(top, r)) return *v;
  if (auto v = in_range(nested, r)) return *v;
  return fallback;
}

}  // namespace

SqlLimits effective_sql_limits(const SqlRequestDto& request) {
  const SqlLimitsDto nested = request.limits.value_or(SqlLimitsDto{});
  return SqlLimits{
      pick(request.max_rows, nested.max_rows, kMaxRowsRange, kSqlDefaultLimits.max_rows),
      pick(request.max_result_bytes, nested.max_result_bytes, kMaxResultBytesRange, kSqlDefaultLimits.max_result_bytes),
      pick(request.statement_timeout_ms, nested.statement_timeout_ms, kStatementTimeoutRange,
           kSqlDefaultLimits.statement_timeout_ms),
  };
}

bool collect_rows_with_limits(RowAccumulator& acc, std::uint64_t& used_bytes, RowText&& row, const SqlLimits& limits) {
  if (acc.rows.empty()) {
    // Room for every row the byte limit can keep and the commas between
    // them (a row is at least "{}"), so the kept text is never moved; pages
    // not written are never touched.
    const std::uint64_t commas = std::min(limits.max_rows, limits.max_result_bytes / 2);
    acc.rows.reserve(static_cast<std::size_t>(limits.max_result_bytes + commas) + kReplyTailRoom);
  }
  if (acc.rows.size() >= limits.max_rows) {
    acc.truncated = true;
    return false;
  }
  const std::uint64_t size = row.size();
  const std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - used_bytes
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : used_bytes + size;
  if (total <= limits.max_result_bytes) {
    used_bytes = total;
    acc.rows.push_back(std::move(row));
    return true;
  }
  acc.truncated = true;
  if (acc.rows.empty()) {
    // A first row larger than the whole budget is returned alone.
    acc.rows.push_back(std::move(row));
    used_bytes = size;
  }
  return false;
}

}  // namespace velloran
