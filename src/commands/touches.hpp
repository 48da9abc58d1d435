// What a command touches of the state that calls share, and the one rule by
// which calls wait for each other.
//
// Every call sees the effects of the calls that arrived before it and touch
// what it touches, and no call that arrives later can change what it sees:
// two calls keep their arrival order when one of them writes state that the
// other reads or writes. Calls that only read the same state, and calls that
// share nothing, run side by side, so a slow peer (a silent MCP server, a
// stalled keyring) holds only the calls that depend on what it holds.
#pragma once

#include <cstdint>

namespace velloran {

// The state that calls share. What else a command does (a request to a
// server, a child process of its own, the system's description) is its own.
enum class Shared : std::uint8_t {
  vault,            // the secrets in the credential store
  mcp_servers,      // the MCP registry
  oauth_listeners,  // the OAuth listener registry
  streams,          // the stream registry: model streams and their cancels
  pulls,            // the pull registry: model pulls and their cancels
  ollama_install,   // the claim of the one Ollama install that may run
  files,            // workflow files and the deploy workspace
};

struct Touches {
  std::uint16_t reads = 0;  // bits of Shared
  std::uint16_t writes = 0;

  // Must these two calls keep their arrival order? Also true of a set of
  // calls merged with `+`: a call conflicts with the merge of several
  // exactly when it conflicts with one of them.
  constexpr bool conflicts_with(Touches other) const {
    return (writes & (other.reads | other.writes)) != 0 || (reads & other.writes) != 0;
  }
  constexpr Touches operator+(Touches other) const {
    return Touches{static_cast<std::uint16_t>(reads | other.reads), static_cast<std::uint16_t>(writes | other.writes)};
  }
  constexpr bool operator==(const Touches&) const = default;
};

constexpr std::uint16_t shared_bit(Shared s) { return static_cast<std::uint16_t>(1U << static_cast<unsigned>(s)); }

template <typename... S>
constexpr Touches reads(S... s) {
  return Touches{static_cast<std::uint16_t>((0U | ... | shared_bit(s))), 0};
}
template <typename... S>
constexpr Touches writes(S... s) {
  return Touches{0, static_cast<std::uint16_t>((0U | ... | shared_bit(s)))};
}
inline constexpr Touches touches_nothing{};

}  // namespace velloran
