/*
 * Checks two limit rules. effective_sql_limits picks rows, result bytes and timeout each from the
 * request's own field, else from its nested limits, else from a default, and passes over any value
 * out of range. collect_rows_with_limits adds one row at a time to a RowAccumulator and adds its
 * bytes to a running total; once it refuses a row it returns false and marks the accumulator
 * truncated.
 */
#include "sql/limits.hpp"

#include <gtest/gtest.h>

namespace velloran {
namespace {

// Builds a request with the three top-level limits as given; the nested limits are absent unless
// passed.
SqlRequestDto request(std::optional<std::int64_t> rows, std::optional<std::int64_t> bytes,
                      std::optional<std::int64_t> timeout, std::optional<SqlLimitsDto> nested = {}) {
  SqlRequestDto r;
  r.max_rows = rows;
  r.max_result_bytes = bytes;
  r.statement_timeout_ms = timeout;
  r.limits = nested;
  return r;
}

TEST(EffectiveSqlLimits, TakesTheFirstValueInRange) {
  EXPECT_EQ(effective_sql_limits(request({}, {}, {})), (SqlLimits{10'000, 4'194'304, 30'000}));
  const SqlLimitsDto nested{50, 2048, 5000};
  // Each top-level value lies one step outside its range (0 rows, 1,023 bytes, 300,001 ms), so all
  // three come from the nested limits; the next call shows that 5 rows and the bounds 1,024 bytes
  // and 300,000 ms are accepted.
  EXPECT_EQ(effective_sql_limits(request(0, 1'023, 300'001, nested)), (SqlLimits{50, 2048, 5000}));
  EXPECT_EQ(effective_sql_limits(request(5, 1'024, 300'000, nested)), (SqlLimits{5, 1'024, 300'000}));
  // With no nested limits, one past the upper row and byte bounds and one below the 1,000 ms floor
  // fall through to the defaults.
  EXPECT_EQ(effective_sql_limits(request(2'000'000, 33'554'433, 999)), (SqlLimits{10'000, 4'194'304, 30'000}));
  EXPECT_EQ(effective_sql_limits(request(1'000'000, 33'554'432, 1'000)), (SqlLimits{1'000'000, 33'554'432, 1'000}));
  // -1 fails at both levels, so rows take the default, while the nested 1,000 ms timeout is taken.
  EXPECT_EQ(effective_sql_limits(request(-1, -5, {}, SqlLimitsDto{-1, {}, 1'000})),
            (SqlLimits{10'000, 4'194'304, 1'000}));
}

// bytes must be at least 8; the text's size then equals bytes.
RowText row_of_size(std::size_t bytes) {
  // {"v":"..."} is 8 bytes around the text.
  return "{\"v\":\"" + std::string(bytes - 8, 'x') + "\"}";
}

TEST(CollectRowsWithLimits, StopsAtTheRowLimit) {
  const SqlLimits limits{2, 1'024, 1'000};
  RowAccumulator acc;
  std::uint64_t used = 0;
  EXPECT_TRUE(collect_rows_with_limits(acc, used, row_of_size(10), limits));
  EXPECT_TRUE(collect_rows_with_limits(acc, used, row_of_size(10), limits));
  EXPECT_FALSE(acc.truncated);  // exactly maxRows: nothing was refused yet
  EXPECT_FALSE(collect_rows_with_limits(acc, used, row_of_size(10), limits));
  EXPECT_TRUE(acc.truncated);
  EXPECT_EQ(acc.rows.size(), 2u);
  // Only the two accepted 10-byte rows count; the refused third adds nothing.
  EXPECT_EQ(used, 20u);
}

TEST(CollectRowsWithLimits, KeepsRowsThatFillTheBudgetExactly) {
  const SqlLimits limits{10, 1'024, 1'000};
  RowAccumulator acc;
  std::uint64_t used = 0;
  EXPECT_EQ(row_of_size(512).size(), 512u);
  EXPECT_TRUE(collect_rows_with_limits(acc, used, row_of_size(512), limits));
  EXPECT_TRUE(collect_rows_with_limits(acc, used, row_of_size(512), limits));
  // 512 + 512 fills the 1,024 budget exactly; the 9-byte row would reach 1,033, so it is refused
  // and used stays at 1,024.
  EXPECT_FALSE(collect_rows_with_limits(acc, used, row_of_size(9), limits));
  EXPECT_EQ(acc.rows.size(), 2u);
  EXPECT_TRUE(acc.truncated);
  EXPECT_EQ(used, 1'024u);
}

TEST(CollectRowsWithLimits, ReturnsAnOversizedFirstRowAlone) {
  const SqlLimits limits{10, 1'024, 1'000};
  RowAccumulator acc;
  std::uint64_t used = 0;
  // A first row above the budget is still kept and counted, but the call returns false and marks
  // truncation.
  EXPECT_FALSE(collect_rows_with_limits(acc, used, row_of_size(5'000), limits));
  EXPECT_EQ(acc.rows.size(), 1u);
  EXPECT_TRUE(acc.truncated);
  EXPECT_EQ(used, 5'000u);
}

}  // namespace
}  // namespace velloran
