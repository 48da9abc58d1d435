// The query of the OAuth redirect's request line. The listener refuses a
// line that is not valid UTF-8 before parsing; such lines are parsed here
// too, for memory safety. Values always come out valid UTF-8 (invalid
// escapes become U+FFFD); names too when the line was valid. The answer page
// never quotes the query.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "oauth/loopback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::string_view line = fuzz::as_text(data, size);
  const bool valid = is_valid_utf8(line);

  const CallbackQuery query = parse_query_string(line);
  std::size_t pieces_bytes = 0;
  for (const auto& [name, value] : query) {
    fuzz::check_utf8(value, "query value is not valid UTF-8");
    if (valid) fuzz::check_utf8(name, "query name is not valid UTF-8");
    VELLORAN_FUZZ_CHECK(name.size() < size, "name longer than the line");
    pieces_bytes += name.size();
  }
  VELLORAN_FUZZ_CHECK(pieces_bytes <= size, "names longer than the line");

  // One of two fixed pages, chosen by whether a code came.
  static const std::string success = oauth_result_response({{"code", ""}});
  static const std::string failure = oauth_result_response({});
  const std::string response = oauth_result_response(query);
  VELLORAN_FUZZ_CHECK(response == (query.contains("code") ? success : failure), "answer page depends on the query");
  fuzz::check_utf8(response, "answer page is not valid UTF-8");
  return 0;
}
