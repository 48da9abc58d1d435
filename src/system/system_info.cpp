/*
 * Gathers facts about the host: mounted file systems with their free bytes, the temporary folder,
 * and the operating system's name texts from os-release and uname. free_bytes_for picks, from the
 * disks list_disks returns, the mount that holds the temporary folder. describe_os picks the best
 * name from the texts read_os_texts gathered.
 */
#include "system/system_info.hpp"

#include <mntent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/unicode.hpp"

namespace velloran {
namespace {

// Whole components are compared, not characters. Mount "/tm" gives 0 for "/tmp", "/" gives 1 for
// "/tmp/x", and "/tmp" gives 2.
std::size_t leading_components(const std::filesystem::path& mount, const std::filesystem::path& path) {
  auto p = path.begin();
  std::size_t n = 0;
  for (const auto& part : mount) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return 0;
    ++p;
    ++n;
  }
  return n;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string unquote(std::string_view v) {
  // A matching pair of quotes is stripped. Inside double quotes a backslash keeps the next
  // character as it is, so "a\"b" becomes a"b; inside single quotes nothing is escaped.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::vector<Disk> list_disks() {
  std::vector<Disk> disks;
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return disks;
  mntent entry{};
  char buf[4096];
  while (getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
    struct statvfs st {};
    // Mounts that fail statvfs or report no blocks are left out. Free bytes are the free blocks
    // times the fragment size.
    if (statvfs(entry.mnt_dir, &st) != 0 || st.f_blocks == 0) continue;
    disks.push_back(Disk{entry.mnt_dir, static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize});
  }
  endmntent(table);
  return disks;
}

std::filesystem::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

OsTexts parse_os_release(std::string_view text) {
  OsTexts out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // Lines without "=" and comment lines are skipped. A repeated key keeps its last value, and
    // other keys are ignored.
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string key = line.substr(0, eq);
    std::string value = unquote(std::string_view(line).substr(eq + 1));
    if (key == "PRETTY_NAME")
      out.long_version = std::move(value);
    else if (key == "NAME")
      out.name = std::move(value);
    else if (key == "VERSION_ID")
      out.version = std::move(value);
  }
  return out;
}

OsTexts read_os_texts() {
  OsTexts out;
  // The first file that opens is the only one parsed, even when it lacks the wanted keys.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream s;
    s << in.rdbuf();
    out = parse_os_release(s.str());
    break;
  }
  struct utsname u {};
  if (uname(&u) == 0) out.kernel = u.release;
  return out;
}

std::optional<std::uint64_t> free_bytes_for(const std::vector<Disk>& disks, const std::filesystem::path& temp) {
  if (disks.empty()) return std::nullopt;
  const Disk* chosen = nullptr;
  std::size_t best = 0;
  for (const Disk& d : disks) {
    const std::size_t n = leading_components(d.mount_point, temp);
    // The deepest mount holding the temp folder wins, and on equal depth the later table entry
    // wins. When nothing matches, as with a relative TMPDIR, the first disk is used.
    if (n > 0 && n >= best) {  // ties go to the later disk
      best = n;
      chosen = &d;
    }
  }
  if (chosen == nullptr) chosen = &disks.front();
  // Zero free bytes count as unknown rather than as a full disk.
  if (chosen->free_bytes == 0) return std::nullopt;
  return chosen->free_bytes;
}

std::string describe_os(const OsTexts& texts) {
  if (auto long_version = non_blank(texts.long_version)) return *long_version;
  const auto name = non_blank(texts.name);
  // The kernel stands in only when the system reports no version at all.
  const auto version = non_blank(texts.version ? texts.version : texts.kernel);
  if (name && version) return *name + " " + *version;
  if (name) return *name;
  if (version) return *version;
  return "unknown";
}

}  // namespace velloran
