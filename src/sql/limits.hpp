// The three limits of one query (rows, result bytes, time) and the row
// collection under them.
#pragma once

#include <cstdint>

#include "sql/sql_request.hpp"
#include "sql/sql_types.hpp"

namespace velloran {

inline constexpr SqlLimits kSqlDefaultLimits{10'000, 4'194'304, 30'000};

// Each limit from the top-level member when inside its range, else from
// `limits` when inside its range, else its default. Values outside the
// range are ignored, never clamped.
SqlLimits effective_sql_limits(const SqlRequestDto& request);

// Keeps or refuses one row, measured by the length of its compact JSON
// text; false tells the caller to read no further rows.
bool collect_rows_with_limits(RowAccumulator& acc, std::uint64_t& used_bytes, RowText&& row, const SqlLimits& limits);

}  // namespace velloran
