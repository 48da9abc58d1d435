/*
 * Fixes the JSON text that encode_outcome produces for each reply type and for failed results,
 * where a plain string error and a CommandError encode differently.
 */
#include <gtest/gtest.h>

#include <limits>

#include "commands/reply.hpp"
#include "system/deploy_workspace.hpp"

namespace velloran {
namespace {

template <typename R>
std::string encoded(const R& r) {
  return encode_outcome(r).json;
}

TEST(Reply, KindsEncodeAsThePageExpects) {
  EXPECT_EQ(encoded(unit), "null");
  EXPECT_EQ(encoded(true), "true");
  // The largest 64-bit value comes back in full, with no loss to floating point.
  EXPECT_EQ(encoded(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encoded(std::string("é\"")), "\"é\\\"\"");
  EXPECT_EQ(encoded(std::optional<std::string>()), "null");
  EXPECT_EQ(encoded(std::optional<std::string>("t")), "\"t\"");
  EXPECT_EQ(encoded(std::vector<std::string>{"b", "a"}), R"(["b","a"])");
  // JsonText is carried as a quoted string, not spliced in as JSON.
  EXPECT_EQ(encoded(JsonText{R"({"tools":[]})"}), R"("{\"tools\":[]}")");
  EXPECT_EQ(encoded(DeployWorkspaceResult{"/p", "1", true}), R"({"path":"/p","version":"1","dependenciesReady":true})");
}

TEST(Reply, ErrorsAreAMessageStringOrACommandErrorObject) {
  const Outcome message = encode_outcome(std::expected<Unit, std::string>(std::unexpected(std::string("No."))));
  EXPECT_FALSE(message.ok);
  EXPECT_EQ(message.json, R"("No.")");
  // A CommandError becomes an object holding its kind and message, while a string error stays a
  // bare string.
  const Outcome classified = encode_outcome(std::expected<Unit, CommandError>(std::unexpected(config_error("bad"))));
  EXPECT_FALSE(classified.ok);
  EXPECT_EQ(classified.json, R"({"kind":"config","message":"bad"})");
  EXPECT_EQ(config_error_text("x"), config_error("x"));
}

TEST(Reply, TextThatIsNotUtf8CannotBreakTheReply) { EXPECT_EQ(encoded(std::string("a\xff")), "\"a\xEF\xBF\xBD\""); }

}  // namespace
}  // namespace velloran
