// The URL conformance data of the web-platform-tests project, read as it is
// published (VELLORAN_URL_CONFORMANCE names its folder): parsing and writing
// (urltestdata.json), hosts through UTS 46 (toascii.json) and the UTF-8
// column of percent-encoding.json. Every case is checked; none is left out.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace velloran::url {
namespace {

using nlohmann::json;

int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (char c : s.substr(0, 4)) {
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The data holds lone UTF-16 surrogates (escaped), which the URL API reads
// as U+FFFD, as every string handed to it becomes a string of scalar values.
// The JSON reader takes only whole pairs, so a lone one is written as U+FFFD.
std::string lone_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hex4(text.substr(i + 2));
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && text.substr(i + 6, 2) == "\\u") {
      const int next = hex4(text.substr(i + 8));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append(high || low ? "\\uFFFD" : text.substr(i, 6));
    i += 5;
  }
  return out;
}

json load(const std::string& name) {
  const char* dir = std::getenv("VELLORAN_URL_CONFORMANCE");
  if (dir == nullptr) {
    ADD_FAILURE() << "VELLORAN_URL_CONFORMANCE is not set";
    return json::array();
  }
  std::ifstream file(std::string(dir) + "/" + name, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << dir << "/" << name;
    return json::array();
  }
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(lone_surrogates_replaced(text.str()));
}

std::string describe(const json& c) {
  std::string text = "input " + json(c["input"]).dump();
  if (c.contains("base") && !c["base"].is_null()) text += " base " + c["base"].dump();
  return text;
}

TEST(UrlConformance, ParsesAndWritesEveryCase) {
  const json cases = load("wpt-urltestdata.json");
  int checked = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    ++checked;
    SCOPED_TRACE(describe(c));
    const std::optional<Url> url =
        c["base"].is_null() ? parse(input) : parse(input, std::string_view(c["base"].get<std::string>()));
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      continue;
    }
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
    if (c.contains("searchParams")) {
      EXPECT_EQ(serialize_form_urlencoded(parse_form_urlencoded(url->query().value_or(""))), c["searchParams"]);
    }
    // What is written out parses again to the same URL.
    const std::optional<Url> again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(*again, *url) << url->href();
  }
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
    const auto url = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url.has_value());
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
    const std::string expected = c["output"]["utf-8"];
    ++checked;
    SCOPED_TRACE(describe(c));
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->search(), "?" + expected);
    EXPECT_EQ(url->hash(), "#" + expected);
  }
  EXPECT_GT(checked, 5);
}

}  // namespace
}  // namespace velloran::url
