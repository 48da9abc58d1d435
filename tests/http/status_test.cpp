#include "http/status.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace velloran::http {
namespace {

// Every code of the standard table has its phrase; fixtures/http-reason-phrases.tsv
// is the table (code, tab, phrase).
TEST(StatusText, MatchesTheStandardTable) {
  std::ifstream table(std::string(std::getenv("VELLORAN_TEST_DATA")) + "/http/fixtures/http-reason-phrases.tsv");
  ASSERT_TRUE(table);
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    const int code = std::stoi(line.substr(0, tab));
    EXPECT_EQ(status_text(code), std::to_string(code) + " " + line.substr(tab + 1));
    ++rows;
  }
  EXPECT_EQ(rows, 60);
}

TEST(StatusText, CodesWithoutPhrase) {
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(425), "425 <unknown status code>");
  EXPECT_EQ(status_text(306), "306 <unknown status code>");
  EXPECT_FALSE(reason_phrase(0));
}

}  // namespace
}  // namespace velloran::http
