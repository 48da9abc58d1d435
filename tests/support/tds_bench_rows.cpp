/*
 * Builds a canned TDS result of eight typed columns with `rows` generated rows, once. It serves
 * that result to every SELECT through a script's request handler. Other SQL batches get a bare
 * DONE.
 */
#include "support/tds_bench_rows.hpp"

#include <string>
#include <vector>

namespace velloran::testing::tds {

std::shared_ptr<const std::string> bench_result(std::size_t rows) {
  Tokens t;
  t.columns({{"id", Type::int_()},
             {"name", Type::nvarchar(50)},
             {"email", Type::nvarchar(100)},
             {"score", Type::floatn(8)},
             {"active", Type::bitn()},
             {"created", Type::datetime2(7)},
             {"note", Type::nvarchar(200)},
             {"amount", Type::bigint()}});
  for (std::size_t i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    // Values derive from the row number: score is i × 0.25, active alternates starting true, and
    // amount is i × 100. Row 3, for example, gives 0.75, true and 300.
    t.row({static_cast<std::int64_t>(i), "name " + n, "user" + n + "@example.com", static_cast<double>(i) * 0.25,
           i % 2 == 1, "2024-05-01 10:00:00", "a short note about row " + n, static_cast<std::int64_t>(i) * 100});
  }
  // The row count goes into the DONE token, and the RPC end closes the response.
  t.done_in_proc(kDoneMore | kDoneCount, rows).end_rpc();
  return std::make_shared<const std::string>(t.bytes());
}

Script bench_script(std::size_t rows) {
  Script s;
  auto result = bench_result(rows);
  // The shared bytes are captured once and copied into each response, so every SELECT returns the
  // same result without rebuilding it.
  s.on_request = [result](const Request& r) -> Response {
    // Connection set-up batches (tedious sends one after login) get a bare DONE.
    if (r.kind == Request::Kind::sql_batch && !r.sql.starts_with("SELECT")) return Tokens().done();
    return Response(*result);
  };
  return s;
}

}  // namespace velloran::testing::tds
