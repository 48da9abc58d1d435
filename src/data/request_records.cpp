/*
 * Decodes the data_request record arguments from JSON into a DataRequestDto and into the AuthDto
 * variant. Each field is read through a RecordReader call wrapped in VELLORAN_READ. Authentication
 * is decoded by reading "mode" first and then only the fields that mode uses. Any other mode text
 * is rejected with a message that lists the accepted modes.
 */
#include "data/request_records.hpp"

#include <fmt/format.h>

#include "util/quoted_value.hpp"

namespace velloran {

std::expected<DataRequestDto, std::string> decode_data_request(const RecordPlace& place) {
  const RecordReader r(place);
  // The record's shape is checked before any field is read, so a malformed record reports only
  // that.
  if (auto shape = r.shape_error()) return std::unexpected(*shape);
  DataRequestDto out;
  VELLORAN_READ(out.url, r.required_text("url"));
  VELLORAN_READ(out.method, r.required_text("method"));
  VELLORAN_READ(out.headers, r.text_map("headers"));
  VELLORAN_READ(out.body, r.optional_text("body"));
  VELLORAN_READ(out.body_encoding, r.optional_text("bodyEncoding"));
  VELLORAN_READ(out.timeout_ms, r.optional_u64("timeoutMs"));
  VELLORAN_READ(out.max_response_bytes, r.optional_u64("maxResponseBytes"));
  return out;
}

std::expected<AuthDto, std::string> decode_auth(const RecordPlace& place) {
  // A non-object is rejected up front, with a message naming the expected `mode` member.
  if (!place.value.is_object()) return std::unexpected(invalid_type(place.value, "an object with a `mode`"));
  const RecordReader r(place);
  const Json* mode_value = nullptr;
  VELLORAN_READ(mode_value, r.member("mode"));
  // A missing mode and a mode that is not text get separate messages, and both point at the mode's
  // path.
  if (mode_value == nullptr) return std::unexpected(fmt::format("missing field `{}`", r.path_of("mode")));
  if (!mode_value->is_string())
    return std::unexpected(detail_at(r.path_of("mode"), invalid_type(*mode_value, kExpectText)));
  const std::string& mode = mode_value->get_ref<const std::string&>();

  // Modes compare exactly, so case and spaces matter: "Bearer" falls through to the
  // unknown-variant error.
  if (mode == "none") return AuthNone{};
  if (mode == "bearer") {
    AuthBearer a;
    VELLORAN_READ(a.secret_key, r.required_text("secretKey"));
    return a;
  }
  if (mode == "basic") {
    AuthBasic a;
    VELLORAN_READ(a.user_secret_key, r.required_text("userSecretKey"));
    VELLORAN_READ(a.password_secret_key, r.required_text("passwordSecretKey"));
    return a;
  }
  if (mode == "header") {
    AuthHeader a;
    VELLORAN_READ(a.header, r.required_text("header"));
    VELLORAN_READ(a.secret_key, r.required_text("secretKey"));
    VELLORAN_READ(a.prefix, r.optional_text("prefix"));
    return a;
  }
  if (mode == "query") {
    AuthQuery a;
    VELLORAN_READ(a.param, r.required_text("param"));
    VELLORAN_READ(a.secret_key, r.required_text("secretKey"));
    return a;
  }
  // These three modes read no fields here. The OAuth2 modes take their token by a fixed name when
  // applied, and SigV4 is refused at that point.
  if (mode == "oauth2-client-credentials") return AuthOAuth2ClientCredentials{};
  if (mode == "oauth2-refresh") return AuthOAuth2Refresh{};
  if (mode == "aws-sigv4") return AuthAwsSigV4{};
  return std::unexpected(detail_at(
      r.path_of("mode"), fmt::format("unknown variant `{}`, expected one of `none`, `bearer`, `basic`, `header`, "
                                     "`query`, `oauth2-client-credentials`, `oauth2-refresh`, `aws-sigv4`",
                                     quoted_value(mode))));
}

}  // namespace velloran
