/*
 * Checks that RowWriter, fed typed cells by column index, finishes a row as exactly the text
 * write_json gives for the matching object, and that finish leaves it ready for a second row.
 */
#include "sql/row_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velloran {
namespace {

TEST(RowWriter, WritesWhatTheJsonWriterWrites) {
  const std::vector<std::string> names = {"b", "a", "dup", "\xC3\xA9t\xC3\xA9", "q\"\\", "dup", "n"};
  RowWriter writer(names);
  // Of two columns with one name, only the later is shown, so the key "dup" takes index 5's value.
  EXPECT_FALSE(writer.shown(2));  // hidden by the later "dup"
  writer.cell(0).text("line\nbreak\t\"quoted\" back\\slash \x01\x1f\x7f /");
  writer.cell(1).real(0.1);
  writer.cell(3).integer(std::numeric_limits<std::int64_t>::min());
  writer.cell(4).json(Json{{"z", 1}, {"a", Json::array({true, nullptr, 1.5})}});
  writer.cell(5).unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  // "n" gets no value: null.
  Json expected = Json::object();
  expected["b"] = "line\nbreak\t\"quoted\" back\\slash \x01\x1f\x7f /";
  expected["a"] = 0.1;
  expected["\xC3\xA9t\xC3\xA9"] = std::numeric_limits<std::int64_t>::min();
  expected["q\"\\"] = Json{{"z", 1}, {"a", Json::array({true, nullptr, 1.5})}};
  expected["dup"] = std::numeric_limits<std::uint64_t>::max();
  expected["n"] = nullptr;
  // Comparing with write_json's own output means key order, escaping and number formatting must
  // all match it.
  EXPECT_EQ(writer.finish(), write_json(expected));

  // The next row starts clean.
  writer.cell(0).boolean(false);
  // NaN here and the infinity of 1e300 * 1e300 below are both written as null, as next records.
  writer.cell(1).real(std::numeric_limits<double>::quiet_NaN());
  writer.cell(3).bytes(std::string("\x00\xff", 2));
  writer.cell(4).real(1e300 * 1e300);
  writer.cell(5).real(1.0);
  writer.cell(6).real(1e-7);
  Json next = Json::object();
  next["a"] = nullptr;  // NaN
  next["b"] = false;
  next["dup"] = 1.0;
  next["n"] = 1e-7;
  next["q\"\\"] = nullptr;  // infinity
  next["\xC3\xA9t\xC3\xA9"] = "AP8=";
  EXPECT_EQ(writer.finish(), write_json(next));
}

}  // namespace
}  // namespace velloran
