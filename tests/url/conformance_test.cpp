// The URL conformance data of the web-platform-tests project: parsing and writing
// (urltestdata.json), hosts through UTS 46 (toascii.json) and the UTF-8
// column of percent-encoding.json. Every case is checked; none is left out.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/url_conformance.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace velloran::url {
namespace {

using nlohmann::json;

// Reads a named conformance file. On failure it records a non-fatal failure and returns an empty
// array, so the loop below checks nothing and the count floor at the end of the test fails as
// well.
json load(const std::string& name) {
  auto data = testing::load_url_conformance(name);
  if (!data) {
    ADD_FAILURE() << data.error();
    return json::array();
  }
  return std::move(*data);
}

// Builds the trace label from the input and, when present and not null, the base. Both are written
// as JSON text, so control characters in them show up escaped.
std::string describe(const json& c) {
  std::string text = "input " + json(c["input"]).dump();
  if (c.contains("base") && !c["base"].is_null()) text += " base " + c["base"].dump();
  return text;
}

TEST(UrlConformance, ParsesAndWritesEveryCase) {
  const json cases = load("wpt-urltestdata.json");
  int checked = 0;
  for (const json& c : cases) {
    // Entries that are not objects are skipped and are not counted in checked.
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    ++checked;
    SCOPED_TRACE(describe(c));
    // A null base means the input is parsed alone. Any other base is read as a string and passed
    // as the base URL.
    const std::optional<Url> url = c["base"].is_null() ? parse(input)
                                                       : parse(input, std::string_view(c["base"].get<std::string>()));
    // A missing failure flag counts as false, so the case is expected to parse.
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      continue;
    }
    // An ASSERT inside the loop returns from the whole test, so the first expected URL that fails
    // to parse stops all remaining cases.
    ASSERT_TRUE(url.has_value()) << "did not parse";
    EXPECT_EQ(url->href(), c["href"]);
    EXPECT_EQ(url->protocol(), c["protocol"]);
    EXPECT_EQ(url->username(), c["username"]);
    EXPECT_EQ(url->password(), c["password"]);
    EXPECT_EQ(url->host(), c["host"]);
    EXPECT_EQ(url->hostname(), c["hostname"]);
    EXPECT_EQ(url->port(), c["port"]);
    EXPECT_EQ(url->pathname(), c["pathname"]);
    EXPECT_EQ(url->search(), c["search"]);
    EXPECT_EQ(url->hash(), c["hash"]);
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c["origin"]);
    }
    // The searchParams expectation is checked by reading the query (an absent query counts as
    // empty) as form data and serializing it again.
    if (c.contains("searchParams")) {
      EXPECT_EQ(serialize_form_urlencoded(parse_form_urlencoded(url->query().value_or(""))), c["searchParams"]);
    }
    // What is written out parses again to the same URL.
    const std::optional<Url> again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    // The reparsed value is compared with the Url's own equality, which covers more than the
    // written href.
    EXPECT_EQ(*again, *url) << url->href();
  }
  // The floor catches a data file that loads but holds far fewer cases than expected.
  EXPECT_GT(checked, 800);
}

TEST(UrlConformance, WritesHostsThroughUts46) {
  const json cases = load("wpt-toascii.json");
  int checked = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    ++checked;
    SCOPED_TRACE(describe(c));
    // Each input becomes the host of an https URL with path /x, so the host goes through the same
    // parser as any other URL.
    const auto url = parse("https://" + input + "/x");
    // A null output means the host must be refused, which makes the whole URL fail to parse.
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url.has_value());
    // host and hostname must match here because the URL carries no port.
    EXPECT_EQ(url->host(), c["output"]);
    EXPECT_EQ(url->hostname(), c["output"]);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + c["output"].get<std::string>() + "/x");
  }
  EXPECT_GT(checked, 40);
}

// Queries and fragments are always UTF-8 here (the other columns are for
// documents in legacy encodings, which a URL given as text never has).
TEST(UrlConformance, PercentEncodesQueriesAndFragmentsAsUtf8) {
  const json cases = load("wpt-percent-encoding.json");
  int checked = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    // Only the utf-8 column of each output object is read.
    const std::string expected = c["output"]["utf-8"];
    ++checked;
    SCOPED_TRACE(describe(c));
    // The same input is placed in both the query and the fragment, and both must come back with
    // the same encoding.
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->search(), "?" + expected);
    EXPECT_EQ(url->hash(), "#" + expected);
  }
  EXPECT_GT(checked, 5);
}

}  // namespace
}  // namespace velloran::url
