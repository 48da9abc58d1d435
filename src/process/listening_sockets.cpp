/*
 * Decides who listens on a local TCP port by reading the kernel's tables in /proc. It first
 * gathers the inodes of the listening sockets on the port whose local address is a wildcard or a
 * loopback one. It then walks every process in /proc and, for each one in the given session,
 * removes from that set the socket inodes its descriptors point at. The answer is none when no
 * such socket exists, session when the set empties, and others otherwise, including when /proc
 * cannot be opened.
 */
#include "process/listening_sockets.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "process/process_identity.hpp"

namespace velloran {
namespace {

// A line of /proc/net/tcp or tcp6: "sl local rem st tx:rx tr:tm retrnsmt uid
// timeout inode ...", addresses as hexadecimal words and a port.
constexpr std::size_t kTcpLocalField = 1;
constexpr std::size_t kTcpStateField = 3;
constexpr std::size_t kTcpInodeField = 9;
constexpr std::string_view kListening = "0A";

// Splits on runs of spaces and drops empty fields, so "  0: 0100007F:1F90" gives "0:" and
// "0100007F:1F90". A line of only spaces ends the loop because npos is clamped to the size.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const std::size_t end = std::min(line.find(' '), line.size());
    if (end > 0) out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// The whole text must be decimal digits fitting 64 bits, so empty, partial ("12x") or overflowing
// text gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Uses the same whole-text rule in base 16. A value too big for T, such as "10000" for a 16-bit
// port, fails with from_chars' out-of-range error.
template <typename T>
bool parse_hex(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The address's bytes in network order. The kernel writes each 32-bit word
// as the machine holds it, so storing the words back gives the bytes.
bool address_bytes(std::string_view hex, std::vector<unsigned char>& bytes) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  bytes.clear();
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(at, 8), word)) return false;
    std::array<unsigned char, 4> b{};
    std::memcpy(b.data(), &word, 4);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  return true;
}

// Any address, or one of this machine's loopback ones (IPv4 inside IPv6
// judged as IPv4).
bool reached_locally(const std::vector<unsigned char>& a) {
  // For IPv4, this accepts 127.x.x.x or 0.0.0.0.
  if (a.size() == 4) return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  bool zeros_to_10 = true;
  for (std::size_t i = 0; i < 10; ++i) zeros_to_10 = zeros_to_10 && a[i] == 0;
  // An IPv4 address inside IPv6 (::ffff:a.b.c.d) counts only when its first IPv4 byte is 127.
  if (zeros_to_10 && a[10] == 0xff && a[11] == 0xff) return a[12] == 127;
  bool zeros_to_15 = zeros_to_10 && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  // Any other IPv6 address counts only when it is :: or ::1.
  return zeros_to_15 && (a[15] == 0 || a[15] == 1);
}

void add_listeners(const char* table, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<unsigned char> bytes;
  while (std::getline(in, line)) {
    const auto f = split(line);
    // Lines too short to hold the inode field are skipped before any field is indexed.
    if (f.size() <= kTcpInodeField || f[kTcpStateField] != kListening) continue;
    const std::string_view local = f[kTcpLocalField];
    const std::size_t colon = local.find(':');
    std::uint16_t local_port = 0;
    // The port is the hex after the colon, so "0100007F:1F90" means port 8080.
    if (colon == std::string_view::npos || !parse_hex(local.substr(colon + 1), local_port) || local_port != port) {
      continue;
    }
    if (!address_bytes(local.substr(0, colon), bytes) || !reached_locally(bytes)) continue;
    if (const auto inode = decimal(f[kTcpInodeField])) inodes.insert(*inode);
  }
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

std::optional<pid_t> pid_of(const dirent* entry) {
  const auto pid = decimal(entry->d_name);
  // Non-numeric entries such as "self", and zero, are not pids.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Takes out of `inodes` the sockets that the process holds.
void drop_held(pid_t pid, std::set<std::uint64_t>& inodes) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  const Dir fds(::opendir(folder.c_str()));
  // A process whose descriptors cannot be listed keeps its sockets in the set, which leads to
  // others.
  if (!fds) return;
  char target[64];
  while (const dirent* entry = ::readdir(fds.get())) {
    // The link text is not NUL-terminated, so n gives its length. "socket:[12345]" yields 12345
    // through substr(8, size - 9).
    const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    if (const auto inode = decimal(link.substr(8, link.size() - 9))) inodes.erase(*inode);
  }
}

}  // namespace

PortListeners listeners_on_port(std::uint16_t port, pid_t session) {
  std::set<std::uint64_t> inodes;
  add_listeners("/proc/net/tcp", port, inodes);
  add_listeners("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return PortListeners::none;
  const Dir proc(::opendir("/proc"));
  if (!proc) return PortListeners::others;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = pid_of(entry);
    if (!pid || session_of(*pid) != session) continue;
    drop_held(*pid, inodes);
    // Stops early once every socket is held by the session.
    if (inodes.empty()) return PortListeners::session;
  }
  return PortListeners::others;
}

}  // namespace velloran
