// Header rules of the data connectors' outgoing requests and of the response
// headers they hand back.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commands/args.hpp"
#include "commands/command_error.hpp"

namespace velloran {

// The headers of one outgoing request: lower-case name to value. HTTP field
// names compare case-insensitively, so one name holds one value.
using RequestHeaders = std::map<std::string, std::string>;

// One or more token characters of RFC 9110 (letters, digits and
// !#$%&'*+-.^_`|~): a field name, or an HTTP method.
bool is_http_token(std::string_view text);

// No byte 0x00-0x08, 0x0A-0x1F or 0x7F; tab and bytes from 0x80 are allowed.
bool is_valid_header_value(std::string_view value);

// Checks the name and the value and sets the header, replacing what the
// request already has under that name. Messages quote the name, never the
// value.
std::expected<void, CommandError> set_auth_header(RequestHeaders& headers, std::string_view name, std::string value);

// The page's request headers, checked: names trimmed, blank names skipped,
// and any Authorization header dropped, since only the declared
// authentication may set one.
std::expected<RequestHeaders, CommandError> build_request_headers(const TextMap& headers);

// Response headers as the client holds them, in order (a name may repeat).
using HeaderFields = std::span<const std::pair<std::string, std::string>>;

// Lower-case name to value; values that are not all tab or printable ASCII
// are skipped and repeated names are joined with ", " in order.
TextMap collect_response_headers(HeaderFields fields);

}  // namespace velloran
