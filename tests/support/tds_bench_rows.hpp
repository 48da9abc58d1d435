// Scripted results that the SQL Server benchmarks read from the TDS peer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "support/tds_peer.hpp"

namespace velloran::testing::tds {

// `rows` rows of 8 columns (int, two nvarchar, float, bit, datetime2,
// nvarchar, bigint), the shape of the other engines' benchmark table, as the
// token stream of an sp_executesql answer.
std::shared_ptr<const std::string> bench_result(std::size_t rows);

// `rows` rows of an int and a 1,000-character nvarchar(max) in PLP chunks,
// for the peak memory of a query stopped by the byte limit.
std::shared_ptr<const std::string> bench_wide_result(std::size_t rows);

// A peer script that answers every SQL batch starting with SELECT and every
// RPC with `result` (other batches, such as the set-up one tedious sends
// after login, get a bare DONE), over TLS with the test authority's
// certificate.
Script bench_script(std::shared_ptr<const std::string> result);
inline Script bench_script(std::size_t rows) { return bench_script(bench_result(rows)); }

}  // namespace velloran::testing::tds
