// Header rules of the data connectors' outgoing requests and of the response
// headers they hand back.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "http/client.hpp"

namespace velloran {

// The headers of one outgoing request: lower-case name to value. HTTP field
// names compare case-insensitively, so one name holds one value.
using RequestHeaders = std::map<std::string, std::string>;

// Checks the name (an RFC 9110 token) and the value (no control byte but
// tab) and sets the header, replacing what the
// request already has under that name. Messages quote the name, never the
// value.
std::expected<void, CommandError> set_auth_header(RequestHeaders& headers, std::string_view name, std::string value);

// The page's request headers, checked: names trimmed, blank names skipped,
// and any Authorization header dropped, since only the declared
// authentication may set one.
std::expected<RequestHeaders, CommandError> build_request_headers(const TextMap& headers);

// Lower-case name to value; values that are not all tab or printable ASCII
// are skipped and repeated names are joined with ", " in order.
TextMap collect_response_headers(const http::Headers& fields);

// The request's headers in the client's form; `secret_header` (lower case),
// if given, is marked as carrying a secret.
http::Headers to_http_headers(RequestHeaders headers, const std::optional<std::string>& secret_header = std::nullopt);

}  // namespace velloran
