// The declared authentication of a stored connection, applied to one
// outgoing data request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "data/request_headers.hpp"
#include "data/request_records.hpp"
#include "util/base64.hpp"
#include "vault/connection_secrets.hpp"

namespace velloran {

// The URL with every query piece of that parameter (or of its encoded form)
// removed, then "name=value" appended ahead of any fragment, both
// percent-encoded: unreserved bytes (RFC 3986) and existing "%XX" escapes
// stay, every other byte becomes "%XX" in upper case.
std::string rewrite_query_auth_url(std::string_view url, std::string_view param, std::string_view secret);

// A copy of the named secret (name trimmed), or the missing-secret error.
std::expected<std::string, CommandError> lookup_auth_secret(const ConnectionSecrets& secrets,
                                                            std::string_view connection_id, std::string_view name);

struct AppliedAuth {
  std::string url;  // the URL to send
  // The header (lower case) that now carries the secret, when the mode sets one.
  std::optional<std::string> header;
  // The secret in a form derived from it for the request, to be hidden like
  // the secret itself: percent-encoded as it stands in the URL (query mode),
  // or the base64 credential as sent (basic mode). A server that echoes the
  // request, or a failure text that quotes the URL, shows that form.
  std::optional<std::string> derived_secret;
};

// Sets the one header the mode asks for (or, in query mode, rewrites the
// URL). Nothing is changed when it fails.
std::expected<AppliedAuth, CommandError> apply_auth(RequestHeaders& headers, const AuthDto& auth,
                                                    std::string_view connection_id, const ConnectionSecrets& secrets,
                                                    std::string url);

}  // namespace velloran
