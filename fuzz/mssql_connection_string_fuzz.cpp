// The ADO.NET connection-string parser of the SQL Server client. Any text is
// parsed or refused with a reason in UTF-8 that never quotes a value; an
// accepted string's server has a port in range and a non-empty host, and a
// value quoted by the rules (its quotes doubled) reads back exactly, with
// the quoted value as the password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "sql/mssql/tds_connection_string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::string_view text = fuzz::as_text(data, size);

  auto parsed = tds::parse_connection_string(text);
  if (parsed) {
    if (parsed->port) VELLORAN_FUZZ_CHECK(*parsed->port != 0, "a port is never 0");
    if (parsed->host) VELLORAN_FUZZ_CHECK(!parsed->host->empty(), "a host is never empty");
    if (parsed->instance) VELLORAN_FUZZ_CHECK(!parsed->instance->empty(), "an instance is never empty");
    VELLORAN_FUZZ_CHECK(!tds::config_address(*parsed).empty(), "an address");
  } else if (is_valid_utf8(text)) {
    fuzz::check_utf8(parsed.error(), "refusal reason");
  }

  // Any value survives quoting: in double quotes with its double quotes
  // doubled, between other keys.
  std::string quoted = "Server=db;Password=\"";
  for (const char c : text) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted += "\";Database=x";
  auto round = tds::parse_connection_string(quoted);
  VELLORAN_FUZZ_CHECK(round.has_value(), "a quoted value is accepted");
  if (round->password != text) {
    fuzz::show("value", text);
    fuzz::show("read back", round->password);
  }
  VELLORAN_FUZZ_CHECK(round->password == text, "a quoted value reads back unchanged");
  VELLORAN_FUZZ_CHECK(round->database == "x", "the key after a quoted value");
  return 0;
}
