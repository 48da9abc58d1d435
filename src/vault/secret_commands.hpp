// The page's only ways into the secrets vault, and the two vault services
// that other subsystems call. None of the commands but corvek_auth_token
// hands a stored value back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/reply.hpp"

namespace velloran {

std::string secret_key_prefix_message();
std::string unknown_provider_message(std::string_view provider);

// Commands.
std::expected<bool, std::string> has_secret(const std::string& key);
// A value blank after trimming removes the key's value.
std::expected<Unit, std::string> set_secret(const std::string& key, const std::string& value);
std::expected<bool, std::string> has_provider_key(const std::string& provider);
std::expected<Unit, std::string> set_provider_key(const std::string& provider, const std::string& key);
std::expected<std::optional<std::string>, std::string> corvek_auth_token();

// Services, on the caller's thread.
// Nothing when the id is one of the provider ids, byte for byte.
std::expected<void, std::string> check_provider(std::string_view provider);
// What read_secret gives for "conn:" + connection id + ":" + secret name;
// checks neither argument.
std::expected<std::optional<std::string>, std::string> read_connection_secret(std::string_view connection_id,
                                                                              std::string_view secret_name);

}  // namespace velloran
