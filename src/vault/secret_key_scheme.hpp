// SecretKeyScheme: every key under which the vault holds a value. Provider
// API keys live under the bare provider id and are reached only through the
// provider-key commands; every other secret lives under a prefixed key and is
// reached only through the secret commands. No provider id begins with a
// prefix, so the two families never share a key. The parts of a key are taken
// as given: nothing is escaped, so a name may itself hold ":".
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velloran {

struct SecretKeyScheme {
  // The prefixes the secret commands accept, in the order they are tested
  // and quoted.
  static constexpr std::array<std::string_view, 3> prefixes = {"mcp:", "conn:", "corvek-auth:"};
  // The whole set of provider ids.
  static constexpr std::array<std::string_view, 8> providers = {"openai",   "gemini",   "ollama",    "bedrock",
                                                                "lmstudio", "trellune", "anthropic", "openrouter"};
  // The hosted service's device token.
  static constexpr std::string_view device_token = "corvek-auth:device-token";

  // An MCP server's environment or bearer value.
  static std::string mcp_server(std::string_view server_id, std::string_view name) {
    return std::string("mcp:").append(server_id).append(":").append(name);
  }
  // The same values, shared by every server made from one preset.
  static std::string mcp_preset(std::string_view preset_id, std::string_view name) {
    return std::string("mcp:preset:").append(preset_id).append(":").append(name);
  }
  // One secret of a stored connection.
  static std::string connection(std::string_view connection_id, std::string_view secret_name) {
    return std::string("conn:").append(connection_id).append(":").append(secret_name);
  }

  static bool is_secret_key(std::string_view key) {
    for (const auto prefix : prefixes) {
      if (key.starts_with(prefix)) return true;
    }
    return false;
  }
  static bool is_provider(std::string_view id) {
    for (const auto provider : providers) {
      if (id == provider) return true;
    }
    return false;
  }
};

}  // namespace velloran
