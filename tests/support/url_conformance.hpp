// The URL conformance data of the web-platform-tests project, read from the
// shared data folder as it is published (the build names the folder; the
// environment variable VELLORAN_URL_CONFORMANCE may name another).
#pragma once

#include <expected>
#include <string>

#include "util/json.hpp"

namespace velloran::testing {

// One file of the data ("wpt-urltestdata.json", ...) as JSON. Its lone
// UTF-16 surrogates (escaped) come out as U+FFFD, as the URL API reads them:
// every string handed to it becomes a string of scalar values.
std::expected<Json, std::string> load_url_conformance(const std::string& name);

}  // namespace velloran::testing
