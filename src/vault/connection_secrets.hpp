// The secrets of one stored connection, read from the vault for one command.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"

namespace velloran {

// Trimmed secret name to the value exactly as stored.
using ConnectionSecrets = std::map<std::string, std::string>;

// Reads the named secrets of the connection from the vault, in list order;
// names are trimmed and blank ones skipped. An empty list reads nothing and
// needs no connection id. The first failure ends the call.
std::expected<ConnectionSecrets, CommandError> resolve_connection_secrets(std::string_view connection_id,
                                                                          std::span<const std::string> secret_names);

// The same for a command's arguments, in the command's ordered start: no
// call that arrives later can change what it reads.
std::expected<ConnectionSecrets, CommandError> read_connection_secrets(const std::optional<std::string>& connection_id,
                                                                       const std::vector<std::string>& secret_names);

// Does the list name a secret to read (blank names are skipped)? A command
// whose list names none does not read the vault.
bool names_a_secret(const std::vector<std::string>& secret_names);

// "conn-" and 1 to 64 of A-Z a-z 0-9 _ -, taken exactly as given.
bool is_valid_connection_id(std::string_view id);

// "Connection "{id}" is missing the secret "{name}"."
CommandError missing_secret_error(std::string_view connection_id, std::string_view name);

// The values to hide from what a command returns, with `extra` (another form
// of a secret) if given. Longer values come first, so that a secret which
// contains a shorter one is hidden whole.
std::vector<std::string> redaction_list(const ConnectionSecrets& secrets,
                                        std::optional<std::string> extra = std::nullopt);

}  // namespace velloran
