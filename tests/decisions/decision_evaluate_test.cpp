/*
 * Checks validate_decision_request: the size limit counts bytes rather than characters, and the
 * shape checks run in a fixed order with a fixed message for each refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decisions/decision_evaluate.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

// A valid request padded with blanks to exactly `size` bytes.
std::string request_of_size(std::size_t size) {
  std::string text = R"({"model":"m","state":{"s":"\u00e9"},"questions":[]})";
  text.resize(size, ' ');
  return text;
}

TEST(ValidateDecisionRequest, SizeLimitCountsBytes) {
  EXPECT_TRUE(validate_decision_request(request_of_size(1'048'576)));
  EXPECT_EQ(validate_decision_request(request_of_size(1'048'577)).error(),
            config_error("The Kestrune request is 1048577 bytes, over the 1048576 byte limit. Narrow the input "
                         "with a state path."));
}

TEST(ValidateDecisionRequest, ShapeChecksInOrder) {
  // The first two cases fail to parse, and the next three parse but are not objects. The third
  // member check shows "state" is tested before "questions", and "Model" shows member names are
  // case-sensitive.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{", "The Kestrune request is not valid JSON."},
      {"", "The Kestrune request is not valid JSON."},
      {"[1]", "The Kestrune request must be a JSON object."},
      {"3", "The Kestrune request must be a JSON object."},
      {R"("text")", "The Kestrune request must be a JSON object."},
      {R"({"model":"m"})", R"(The Kestrune request has no "state".)"},
      {R"({"state":1,"model":1})", R"(The Kestrune request has no "questions".)"},
      {R"({"Model":1,"state":1,"questions":1})", R"(The Kestrune request has no "model".)"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(validate_decision_request(text).error(), config_error(message)) << text;
  }
  // Only the presence of the three members matters: null values and extra members pass.
  EXPECT_TRUE(validate_decision_request(R"({"model":null,"state":null,"questions":null,"extra":[]})"));
}

}  // namespace
}  // namespace velloran
