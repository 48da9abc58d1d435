// The record arguments of data_request (the request and its declared
// authentication), decoded by their field rules. A record that breaks them
// rejects the call before the body runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "commands/args.hpp"
#include "util/json.hpp"

namespace velloran {

struct DataRequestDto {
  std::string url;
  std::string method;
  TextMap headers;
  std::optional<std::string> body;
  std::optional<std::string> body_encoding;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_response_bytes;
};

// The declared authentication of a connection, tagged by "mode". Every field
// names a connection secret (or a header or parameter), never a secret value.
struct AuthNone {};
struct AuthBearer {
  std::string secret_key;
};
struct AuthBasic {
  std::string user_secret_key;
  std::string password_secret_key;
};
struct AuthHeader {
  std::string header;
  std::string secret_key;
  std::optional<std::string> prefix;
};
struct AuthQuery {
  std::string param;
  std::string secret_key;
};
struct AuthOAuth2ClientCredentials {};
struct AuthOAuth2Refresh {};
struct AuthAwsSigV4 {};
using AuthDto = std::variant<AuthNone, AuthBearer, AuthBasic, AuthHeader, AuthQuery, AuthOAuth2ClientCredentials,
                             AuthOAuth2Refresh, AuthAwsSigV4>;

// Decoders in the form ArgReader::record takes; errors are details.
std::expected<DataRequestDto, std::string> decode_data_request(const RecordPlace& place);
std::expected<AuthDto, std::string> decode_auth(const RecordPlace& place);

}  // namespace velloran
